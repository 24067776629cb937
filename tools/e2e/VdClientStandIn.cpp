// vd-client: the unified-communications client of the hosted desktop as
// the virtual-desktop scenario plays it. It loads the integration library,
// starts it, reports its locale, device and TFTP address and its signed-in
// user, prints what it reported ("reported ...", "signed in ...") and
// "ready", then takes commands from standard input, one a line:
//   credentials <user> <password> <tftp>   IDovrelSettings::SetEMCredentials
//                                          on the agent, through COM
//   menu                                   asks the agent for its device
//                                          menu, through the library
//   exit                                   ends the process at once, as a
//                                          client that quits does (the
//                                          library's mutex is abandoned)
// Each command answers "done <command> <0|1>" (1: it failed).
#include <DovrelIntegration.h>
#include <DovrelSettings.h>

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

bool setCredentials(const std::string& user, const std::string& password,
                    const std::string& tftp) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDovrelSettings* settings = nullptr;
    HRESULT result = CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IDovrelSettings, reinterpret_cast<void**>(&settings));
    if (SUCCEEDED(result)) {
        BSTR u = SysAllocString(wide(user).c_str());
        BSTR p = SysAllocString(wide(password).c_str());
        BSTR t = SysAllocString(wide(tftp).c_str());
        result = settings->SetEMCredentials(u, p, t);
        SysFreeString(u);
        SysFreeString(p);
        SysFreeString(t);
        settings->Release();
    }
    CoUninitialize();
    return result == S_OK;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Ends the process as a client that quits does: at once, with the
// library's threads still running and its mutex abandoned.
[[noreturn]] void quit(UINT code) {
    std::fflush(nullptr);
    std::cout.flush();
    ExitProcess(code);
}

} // namespace

int main() {
    if (initializeDovrelC() != 0) {
        say("initializeDovrelC failed");
        quit(1);
    }
    DovrelCHandle handle = GetDovrelCHandle();
    const int results[] = {
        onLocalePropertyChanged(handle, "1033"),
        onSelectedPhoneDevicePropertyChanged(handle, "SEP0011"),
        onAddressPropertyChanged(handle, "10.0.0.7"),
    };
    for (int result : results) {
        if (result != 0) {
            say("a report failed: " + std::to_string(result));
            quit(1);
        }
    }
    say("reported the locale 1033, the phone device SEP0011 and the address 10.0.0.7");
    // The user's sign-in goes to the agent through the library's
    // dispatcher, which may still be starting: reported again until it
    // takes it, as the client reports each change of its state.
    int signedIn = -1;
    int tries = 0;
    while (tries < 6000 && signedIn != 0) {
        signedIn = onUserAuthenticationStatusChanged(handle, "SEP0011", "10.0.0.7");
        ++tries;
        if (signedIn != 0)
            Sleep(10);
    }
    if (signedIn != 0) {
        say("the sign-in was not taken: " + std::to_string(signedIn));
        quit(1);
    }
    say("signed in on the device SEP0011 (TFTP 10.0.0.7): the library took it at try " +
        std::to_string(tries));
    say("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "exit")
            quit(0);
        if (command == "menu") {
            const int asked =
                triggerDovrelSettingsDeviceMenu(handle, static_cast<int>(GetCurrentProcessId()));
            say("done menu " + std::string(asked == 0 ? "0" : "1"));
            continue;
        }
        if (command == "credentials") {
            std::string user, password, tftp;
            words >> user >> password >> tftp;
            say("done credentials " + std::string(setCredentials(user, password, tftp) ? "0" : "1"));
            continue;
        }
        say("done " + command + " 1");
    }
    quit(0);
}
