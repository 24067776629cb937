// The extension provider: one thread that serves queued requests through the
// plugin's facade.
#include "ProviderInternal.h"

#include <nemra/NemraExtensionProvider.h>

#include <FennicLogger.h>
#include <objbase.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("NemraExtensionProvider");

class Provider {
public:
    static Provider& instance() {
        // Never destroyed: a stop from an exit handler still finds it.
        static Provider* provider = new Provider;
        return *provider;
    }

    bool start(Click2XPluginFacade* facade) {
        std::lock_guard<std::mutex> control(controlMutex_);
        if (!facade)
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_)
                return false;
            running_ = true;
            stopping_ = false;
            facade_ = facade;
        }
        pinModule();
        worker_ = std::thread([this] { serve(); });
        // The facade's version is asked, and the class object offered, from
        // the provider's own thread.
        std::promise<HRESULT> offered;
        auto answer = offered.get_future();
        post([&offered](Click2XPluginFacade* f) {
            if (f->getFacadeVersion() != kClick2XPluginFacadeVersion) {
                FennicLog(s_logger, FennicLogLevel_Error, "src/NemraExtensionProvider", __LINE__,
                          "StartNemraExtensionProvider", "Facade version not supported.");
                offered.set_value(E_NOINTERFACE);
                return;
            }
            offered.set_value(nemra::detail::offerClassObject());
        });
        if (FAILED(answer.get())) {
            stopLocked();
            return false;
        }
        FennicLog(s_logger, FennicLogLevel_Info, "src/NemraExtensionProvider", __LINE__,
                  "StartNemraExtensionProvider", "Extension provider started.");
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> control(controlMutex_);
        stopLocked();
    }

    bool post(std::function<void(Click2XPluginFacade*)> request) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || stopping_)
            return false;
        queue_.push_back(std::move(request));
        ++posted_;
        wake_.notify_all();
        return true;
    }

    bool isRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_ && !stopping_;
    }

    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned long long target = posted_;
        done_.wait(lock, [&] { return finished_ >= target; });
    }

private:
    void stopLocked() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_)
                return;
        }
        nemra::detail::withdrawClassObject();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id())
                worker_.detach();
            else
                worker_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ += queue_.size();
        queue_.clear();
        running_ = false;
        facade_ = nullptr;
        done_.notify_all();
        FennicLog(s_logger, FennicLogLevel_Info, "src/NemraExtensionProvider", __LINE__,
                  "StopNemraExtensionProvider", "Extension provider stopped.");
    }

    // The objects handed to other processes run this module's code whenever
    // those processes call or release them, also after the stop and after
    // the plugin that started the provider is gone: the module stays loaded
    // from the first start on.
    static void pinModule() {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&StartNemraExtensionProvider), &self);
    }

    void serve() {
        // Calls from other processes reach the provider's objects in the
        // multithreaded apartment.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        serveRequests();
        CoUninitialize();
    }

    void serveRequests() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            auto request = std::move(queue_.front());
            queue_.pop_front();
            Click2XPluginFacade* facade = facade_;
            lock.unlock();
            request(facade);
            lock.lock();
            ++finished_;
            done_.notify_all();
        }
    }

    std::mutex controlMutex_; // start and stop one at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void(Click2XPluginFacade*)>> queue_;
    std::thread worker_;
    Click2XPluginFacade* facade_ = nullptr;
    bool running_ = false;
    bool stopping_ = false;
    unsigned long long posted_ = 0;
    unsigned long long finished_ = 0;
};

} // namespace

bool StartNemraExtensionProvider(FennicUnified::ServiceFactory*, Click2XPluginFacade* facade) {
    return Provider::instance().start(facade);
}

void StopNemraExtensionProvider() {
    Provider::instance().stop();
}

namespace nemra {

bool detail::post(std::function<void(Click2XPluginFacade*)> request) {
    return Provider::instance().post(std::move(request));
}

bool requestCall(const std::string& number) {
    return Provider::instance().post([number](Click2XPluginFacade* facade) {
        std::string copy = number;
        facade->startCall(copy);
    });
}

bool requestConference(const std::vector<std::string>& numbers) {
    return Provider::instance().post([numbers](Click2XPluginFacade* facade) {
        std::vector<std::string> copy = numbers;
        facade->startConference(copy);
    });
}

bool isRunning() {
    return Provider::instance().isRunning();
}

void drain() {
    Provider::instance().drain();
}

} // namespace nemra
