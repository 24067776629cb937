// The extension provider as other processes see it: this program stands for
// the client and starts the provider with a recording facade; child
// processes reach its class object by ProgID and call it.
#include <NemraExtensionProviderLib.h>
#include <nemra/NemraExtensionProvider.h>

#include <FennicLogControl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class RecordingFacade final : public Click2XPluginFacade {
public:
    explicit RecordingFacade(int version = kClick2XPluginFacadeVersion) : version_(version) {}

    void startConference(std::vector<std::string>& numbers) override {
        std::lock_guard<std::mutex> lock(mutex);
        conferences.push_back(numbers);
    }
    void startCall(std::string& number) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(number);
    }
    long forwardRequest(long, long) override { return 0; }
    long forwardListRequest(long value) override {
        std::lock_guard<std::mutex> lock(mutex);
        listRequests.push_back(value);
        return 0;
    }
    void reserved1(long) override {}
    void reserved2(long) override {}
    void runOnMainThread(std::shared_ptr<Executable>) override {}
    void runOnMainThreadAndWait(std::shared_ptr<Executable>) override {}
    int getFacadeVersion() override { return version_; }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::vector<std::string>> conferences;
    std::vector<long> listRequests;

private:
    int version_;
};

// Exit codes of the client children.
enum Outcome {
    kDone = 0,
    kNoClass = 10,          // the ProgID leads to no class object
    kCallFailed = 11,       // a call through the vtable failed
    kScriptFailed = 12,     // a call by name through IDispatch failed
    kRefusedAfterStop = 13, // a held object refused with CO_E_OBJNOTCONNECTED
    kUnexpected = 20,
};

BSTR bstr(const wchar_t* text) {
    return SysAllocString(text);
}

// Creates the provider's object by ProgID; args[0] "calls": calls every
// operation once; "hold": calls after the client said the provider stopped.
WIN32_TEST_CHILD(client) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID clsid{};
    IPhone* phone = nullptr;
    if (FAILED(CLSIDFromProgID(kNemraExtensionProviderProgId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IPhone,
                                reinterpret_cast<void**>(&phone))))
        return kNoClass;
    int outcome = kDone;
    if (args[0] == "calls") {
        BSTR number = bstr(L"+1 555 0100");
        BSTR empty = bstr(L"");
        if (phone->StartCall(number) != S_OK || phone->StartPhoneConference(42) != S_OK ||
            phone->StartCall(empty) != E_INVALIDARG || phone->StartCall(nullptr) != E_INVALIDARG)
            outcome = kCallFailed;
        SysFreeString(number);
        SysFreeString(empty);

        // A script calls by name.
        IDispatch* script = nullptr;
        std::wstring name = L"StartCall";
        LPOLESTR names[] = {name.data()};
        DISPID id = 0;
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = bstr(L"5550199");
        DISPPARAMS params{&arg, nullptr, 1, 0};
        if (FAILED(phone->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&script))) ||
            FAILED(script->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) || id != 1 ||
            FAILED(script->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                  nullptr)))
            outcome = kScriptFailed;
        VariantClear(&arg);
        if (script)
            script->Release();

        IClickToCallLogger* logger = nullptr;
        if (FAILED(
                phone->QueryInterface(IID_IClickToCallLogger, reinterpret_cast<void**>(&logger))))
            return kUnexpected;
        BSTR file = bstr(L"logger");
        BSTR function = bstr(L"InitLog");
        BSTR text = bstr(L"Grüße \x20AC");
        if (logger->Log(3, file, 29, function, text) != S_OK ||
            logger->Log(0, file, 30, function, text) != S_OK)
            outcome = kCallFailed;
        SysFreeString(file);
        SysFreeString(function);
        SysFreeString(text);
        logger->Release();
    } else if (args[0] == "hold") {
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\NemraTest.Ready");
        HANDLE stopped = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\NemraTest.Stopped");
        if (!ready || !stopped)
            return kUnexpected;
        SetEvent(ready);
        WaitForSingleObject(stopped, INFINITE);
        BSTR number = bstr(L"5550100");
        HRESULT hr = phone->StartCall(number);
        SysFreeString(number);
        outcome = hr == CO_E_OBJNOTCONNECTED && phone->StartPhoneConference(1) == hr
                      ? kRefusedAfterStop
                      : kUnexpected;
        CloseHandle(ready);
        CloseHandle(stopped);
    }
    phone->Release();
    CoUninitialize();
    return outcome;
}

int client(const char* mode) {
    return win32testing::spawnChild("client", {mode}).wait();
}

class NemraProvider : public ::testing::Test {
protected:
    void TearDown() override { StopNemraExtensionProvider(); }
    fenniclogger::FennicLogCapture log;
    RecordingFacade facade;
};

TEST_F(NemraProvider, OtherProcessesReachItByProgIdWhileItRuns) {
    EXPECT_EQ(client("calls"), kNoClass);
    ASSERT_TRUE(StartNemraExtensionProvider(nullptr, &facade));
    EXPECT_EQ(client("calls"), kDone);
    nemra::drain();
    {
        std::lock_guard<std::mutex> lock(facade.mutex);
        EXPECT_EQ(facade.calls, (std::vector<std::string>{"+1 555 0100", "5550199"}));
        EXPECT_EQ(facade.listRequests, std::vector<long>{42});
        EXPECT_TRUE(facade.conferences.empty());
    }
    // The click-to-call object's lines land in the client's log, levels
    // kept within the logger's range.
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.logger == "NemraExtensionProvider.ClickToCall")
            lines.push_back(std::to_string(line.level) + "|" + line.file + "|" +
                            std::to_string(line.line) + "|" + line.function + "|" + line.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"3|logger|29|InitLog|Grüße €",
                                               "1|logger|30|InitLog|Grüße €"}));

    StopNemraExtensionProvider();
    EXPECT_EQ(client("calls"), kNoClass);
    // Started again, it is found again.
    ASSERT_TRUE(StartNemraExtensionProvider(nullptr, &facade));
    EXPECT_EQ(client("calls"), kDone);
}

TEST_F(NemraProvider, AnObjectHeldPastTheStopRefusesRequests) {
    ASSERT_TRUE(StartNemraExtensionProvider(nullptr, &facade));
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\NemraTest.Ready");
    HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, L"Local\\NemraTest.Stopped");
    auto holder = win32testing::spawnChild("client", {"hold"});
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    StopNemraExtensionProvider();
    SetEvent(stopped);
    EXPECT_EQ(holder.wait(), kRefusedAfterStop);
    std::lock_guard<std::mutex> lock(facade.mutex);
    EXPECT_TRUE(facade.calls.empty());
    CloseHandle(ready);
    CloseHandle(stopped);
}

TEST_F(NemraProvider, RefusedStartsOfferNoClassObject) {
    RecordingFacade older(3);
    EXPECT_FALSE(StartNemraExtensionProvider(nullptr, nullptr));
    EXPECT_FALSE(StartNemraExtensionProvider(nullptr, &older));
    EXPECT_TRUE(log.contains("Facade version not supported."));
    EXPECT_EQ(client("calls"), kNoClass);
    ASSERT_TRUE(StartNemraExtensionProvider(nullptr, &facade));
    EXPECT_FALSE(StartNemraExtensionProvider(nullptr, &older)); // already running
    EXPECT_EQ(client("calls"), kDone);
}

} // namespace
