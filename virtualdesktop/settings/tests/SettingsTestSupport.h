// What the settings agent's tests share: a stream the test drives by hand,
// the messages it was sent in a readable form, files, and bounded waits.
#pragma once

#include <DovrelCommunication.h>
#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "dovrelsettings.pb.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace settingstest {

using namespace std::chrono_literals;

// Generous for the sanitizer builds on a loaded machine; only a fault waits
// this long.
constexpr auto kWait = std::chrono::seconds(30);

// Polls `done` until it holds, for at most 30 s.
using win32testing::eventually;

// A stream whose availability the test sets (the observers hear of it on
// the test's thread) and which records what is sent, taking it or refusing
// it with a chosen code.
class FakeStream : public DovrelCommunication::IStream {
public:
    void subscribe(DovrelCommunication::IStreamObserver* observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
            observers_.push_back(observer);
    }
    void unsubscribe(DovrelCommunication::IStreamObserver* observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                         observers_.end());
    }
    bool isAvailable() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return available_;
    }
    int send(const void* data, unsigned length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_ != 0)
            return refuse_;
        blocks_.emplace_back(static_cast<const char*>(data), length);
        return 0;
    }

    void setAvailable(bool available) {
        std::vector<DovrelCommunication::IStreamObserver*> observers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            available_ = available;
            observers = observers_;
        }
        for (auto* observer : observers)
            observer->OnStreamStateChange(this, available);
    }
    void refuseWith(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_ = code;
    }
    std::vector<std::string> blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }
    std::vector<DovsMessage> messages() {
        std::vector<DovsMessage> out;
        for (const std::string& block : blocks()) {
            out.emplace_back();
            out.back().ParsePartialFromString(block);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<DovrelCommunication::IStreamObserver*> observers_;
    bool available_ = false;
    int refuse_ = 0;
    std::vector<std::string> blocks_;
};

// A message as one line: "head <0|1>" for the flag, "credentials <user>
// <password> <tftp>", "auth <status> <device> <tftp> srtp"; a field that is
// not set shows as "<unset>".
inline std::string describe(const DovsMessage& m) {
    std::ostringstream out;
    const char* sep = "";
    if (m.has_ucclientispreferredhead()) {
        out << "head " << (m.ucclientispreferredhead() ? 1 : 0);
        sep = " ";
    }
    if (m.has_emcredentials()) {
        const EmCredentials& c = m.emcredentials();
        out << sep << "credentials " << (c.has_username() ? c.username() : "<unset>") << " "
            << (c.has_password() ? c.password() : "<unset>") << " "
            << (c.has_tftpaddress() ? c.tftpaddress() : "<unset>");
        sep = " ";
    }
    if (m.has_authenticationinfo()) {
        const AuthenticationInfo& a = m.authenticationinfo();
        out << sep << "auth "
            << (a.has_authenticationstatus() ? AuthenticationStatus_Name(a.authenticationstatus())
                                             : "<unset>")
            << " " << (a.has_devicename() ? a.devicename() : "<unset>") << " "
            << (a.has_tftpaddress() ? a.tftpaddress() : "<unset>") << " "
            << (a.has_srtpcheck() ? (a.srtpcheck() ? "srtp" : "no-srtp") : "<unset>");
    }
    return out.str();
}

inline std::vector<std::string> describe(const std::vector<DovsMessage>& messages) {
    std::vector<std::string> out;
    for (const DovsMessage& m : messages)
        out.push_back(describe(m));
    return out;
}

// A Windows path as the test opens it.
inline std::string nativePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The settings class's local server as a program that does not exist: only
// this process's class object can answer, and a test that goes wrong can
// never make COM start a copy of the test program.
inline void pointLocalServerNowhere() {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            "CLSID\\{FCF9AA41-8CC3-4591-ABA8-D78673144F64}\\LocalServer32", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const char nowhere[] = "/nonexistent/dovrelsettings.exe";
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(nowhere),
                   sizeof nowhere);
    RegCloseKey(key);
}

} // namespace settingstest
