// The scripted bridge and the test program's GetLyncModelHandler.
#include "ScriptedBridge.h"

#include <future>

namespace {
constexpr UINT kRun = WM_USER + 1;
constexpr UINT kStop = WM_USER + 2;

LRESULT CALLBACK dispatcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRun) {
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 1;
    }
    if (message == kStop) {
        DestroyWindow(window);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
} // namespace

ScriptedBridge& ScriptedBridge::instance() {
    static ScriptedBridge* bridge = new ScriptedBridge;
    return *bridge;
}

template <class Observer>
std::vector<std::shared_ptr<Observer>>
ScriptedBridge::live(std::vector<std::weak_ptr<Observer>>& observers) {
    std::vector<std::shared_ptr<Observer>> alive;
    std::vector<std::weak_ptr<Observer>> kept;
    for (auto& weak : observers) {
        if (auto strong = weak.lock()) {
            alive.push_back(strong);
            kept.push_back(weak);
        }
    }
    observers = std::move(kept);
    return alive;
}

void ScriptedBridge::SetPresence(int state) {
    bool echo;
    {
        std::lock_guard lock(mutex_);
        published_.push_back(state);
        echo = echo_;
    }
    if (echo)
        reportSelfPresence(State(state));
}

void ScriptedBridge::RegisterForSelfpresenceEvents(
    std::weak_ptr<LyncBridge::SelfPresenceObserver> observer) {
    std::lock_guard lock(mutex_);
    self_observers_.push_back(std::move(observer));
}

ScriptedBridge::State ScriptedBridge::GetSelfPresence() {
    std::lock_guard lock(mutex_);
    return self_;
}

bool ScriptedBridge::IsCustomPresenceEnabled() {
    std::lock_guard lock(mutex_);
    return custom_;
}

void ScriptedBridge::SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) {
    std::lock_guard lock(mutex_);
    signOut_.push_back(std::move(observer));
}

void ScriptedBridge::SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) {
    onDispatcher([this, observer] {
        bool signedIn;
        {
            std::lock_guard lock(mutex_);
            signIn_.push_back(observer);
            signedIn = signedIn_;
        }
        if (auto strong = observer.lock(); strong && signedIn)
            (*strong)();
    });
}

bool ScriptedBridge::IsSignedIn() {
    std::lock_guard lock(mutex_);
    return signedIn_;
}

void ScriptedBridge::reset() {
    std::lock_guard lock(mutex_);
    signedIn_ = true;
    custom_ = true;
    echo_ = true;
    self_ = LyncBridge::LyncPresenceStateEnum::Available;
    published_.clear();
    signIn_.clear();
    signOut_.clear();
    self_observers_.clear();
}

void ScriptedBridge::setSignedIn(bool signedIn) {
    std::lock_guard lock(mutex_);
    signedIn_ = signedIn;
}

void ScriptedBridge::setCustomPresence(bool offered) {
    std::lock_guard lock(mutex_);
    custom_ = offered;
}

void ScriptedBridge::setEcho(bool echo) {
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

void ScriptedBridge::setSelfPresence(State state) {
    std::lock_guard lock(mutex_);
    self_ = state;
}

void ScriptedBridge::reportSelfPresence(State state) {
    std::vector<std::shared_ptr<LyncBridge::SelfPresenceObserver>> observers;
    {
        std::lock_guard lock(mutex_);
        self_ = state;
        observers = live(self_observers_);
    }
    for (auto& observer : observers)
        (*observer)(state);
}

void ScriptedBridge::signIn() {
    lyncEvent(true, signIn_);
}

void ScriptedBridge::signOut() {
    lyncEvent(false, signOut_);
}

void ScriptedBridge::lyncEvent(bool signedIn,
                               std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>>& list) {
    onDispatcher([this, signedIn, &list] {
        std::vector<std::shared_ptr<LyncBridge::LyncEventObserver>> observers;
        {
            std::lock_guard lock(mutex_);
            signedIn_ = signedIn;
            observers = live(list);
        }
        for (auto& observer : observers)
            (*observer)();
    });
}

std::vector<int> ScriptedBridge::published() {
    std::lock_guard lock(mutex_);
    return published_;
}

void ScriptedBridge::clearPublished() {
    std::lock_guard lock(mutex_);
    published_.clear();
}

std::size_t ScriptedBridge::signInObservers() {
    std::lock_guard lock(mutex_);
    return live(signIn_).size();
}

std::size_t ScriptedBridge::signOutObservers() {
    std::lock_guard lock(mutex_);
    return live(signOut_).size();
}

std::size_t ScriptedBridge::selfPresenceObservers() {
    std::lock_guard lock(mutex_);
    return live(self_observers_).size();
}

void ScriptedBridge::onDispatcher(const std::function<void()>& work) {
    HWND window;
    DWORD thread;
    {
        std::lock_guard lock(mutex_);
        window = window_;
        thread = dispatcherThread_;
    }
    if (!window || thread == GetCurrentThreadId()) {
        work();
        return;
    }
    SendMessageW(window, kRun, 0, reinterpret_cast<LPARAM>(&work));
}

void ScriptedBridge::startDispatcher() {
    std::promise<std::pair<HWND, DWORD>> made;
    dispatcher_ = std::thread([&made] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &dispatcherProc;
        windowClass.lpszClassName = L"ScriptedBridgeDispatcher";
        RegisterClassExW(&windowClass);
        HWND window = CreateWindowExW(0, L"ScriptedBridgeDispatcher", L"", 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, nullptr, nullptr);
        made.set_value({window, GetCurrentThreadId()});
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
    });
    auto [window, thread] = made.get_future().get();
    std::lock_guard lock(mutex_);
    window_ = window;
    dispatcherThread_ = thread;
}

void ScriptedBridge::stopDispatcher() {
    HWND window;
    {
        std::lock_guard lock(mutex_);
        window = window_;
        window_ = nullptr;
        dispatcherThread_ = 0;
    }
    if (window)
        PostMessageW(window, kStop, 0, 0);
    if (dispatcher_.joinable())
        dispatcher_.join();
}

extern "C" LyncBridge::ILyncModelHandler* GetLyncModelHandler() {
    return &ScriptedBridge::instance();
}
