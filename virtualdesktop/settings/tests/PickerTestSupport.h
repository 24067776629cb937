// What the device picker's tests share: device messages made and described
// in a line, the thin client's two device streams, the tray icon data whose
// balloons the tests read back, and the last-active file.
#pragma once

#include "DevicePicker.h"
#include "ConfigStore.h"
#include "LocalizedStrings.h"

#include "SettingsTestSupport.h"

#include <LogCapture.h>
#include <vdi/ThinClient.h>

#include <windows.h>
#include <shellapi.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pickertest {

using namespace DeviceManagerVC;
using settingstest::eventually;
using settingstest::kWait;

struct DeviceSpec {
    std::string name;
    std::string id;
    DeviceType type = eNone;
    std::string hwId;
    bool selected = false;
    BucketType bucket = eNoBucket;
};

inline Device device(const DeviceSpec& spec) {
    Device d;
    d.set_name(spec.name);
    d.set_id(spec.id);
    d.set_type(spec.type);
    d.set_hwid(spec.hwId);
    d.set_deviceselected(spec.selected);
    d.set_buckettype(spec.bucket);
    return d;
}

inline DeviceManagerMessage message(DeviceMessageType type, const std::vector<DeviceSpec>& devices = {}) {
    DeviceManagerMessage m;
    m.set_type(type);
    for (const DeviceSpec& spec : devices)
        *m.add_devices() = device(spec);
    return m;
}

inline std::string bytes(const DeviceManagerMessage& m) {
    return m.SerializePartialAsString();
}

// "eSetDevice <name>" for a message with devices (names joined by ","),
// else the type alone; with `ids`, each name is followed by
// "/<id>/<hwId>/<type>".
inline std::string describe(const DeviceManagerMessage& m, bool ids = false) {
    std::string out = DeviceMessageType_Name(m.type());
    for (int i = 0; i < m.devices_size(); ++i) {
        const Device& d = m.devices(i);
        out += (i == 0 ? " " : ",") + d.name();
        if (ids)
            out += "/" + d.id() + "/" + d.hwid() + "/" + DeviceType_Name(d.type());
    }
    return out;
}

// Wide text (of the basic plane) as UTF-8.
inline std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t ch : text) {
        const auto c = static_cast<uint32_t>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The balloons shown since `from` (an index of the recorded tray calls), as
// "title|text".
inline std::vector<std::string> balloonsSince(UINT from) {
    std::vector<std::string> out;
    for (UINT i = from; i < CompatWin32_NotifyIconCallCount(); ++i) {
        DWORD message = 0;
        NOTIFYICONDATAW data{};
        CompatWin32_NotifyIconCallAt(i, &message, &data, nullptr);
        if (message == NIM_MODIFY && (data.uFlags & NIF_INFO))
            out.push_back(utf8(data.szInfoTitle) + "|" + utf8(data.szInfo));
    }
    return out;
}

inline std::string lastActiveFile() {
    return settingstest::nativePath(GetRoamingConfigPath() + "last_active_audio_path.txt");
}

// The tray's icon, added as the tray adds it, for the picker's balloons.
class TrayIcon {
public:
    TrayIcon() {
        data_.cbSize = sizeof data_;
        data_.hWnd = reinterpret_cast<HWND>(0x7A7);
        data_.uID = 100;
        data_.uFlags = NIF_MESSAGE | NIF_TIP;
        data_.uCallbackMessage = WM_USER + 1;
        EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data_));
    }
    ~TrayIcon() { Shell_NotifyIconW(NIM_DELETE, &data_); }
    NOTIFYICONDATAW* data() { return &data_; }

private:
    NOTIFYICONDATAW data_{};
};

// A picker with the thin client's two device streams connected, the
// English texts and an empty last-active file folder: a picker of its own
// with a tray icon of the test's, or one made elsewhere (the tray's).
class PickerSession {
public:
    PickerSession() : own_(std::make_unique<DevicePicker>()), picker_(*own_) {
        setLocalizedStringLanguage(1033);
        picker_.setTrayIconData(tray_.data(), nullptr);
        connect();
    }
    explicit PickerSession(DevicePicker& picker) : picker_(picker) { connect(); }

    DevicePicker& picker() { return picker_; }
    vdi::ThinClient& pull() { return pull_; }
    vdi::ThinClient& push() { return push_; }
    vdtest::LogCapture& log() { return log_; }

    // How many log lines begin with `prefix`.
    size_t logged(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& line : log_.texts())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Messages whose handling ended with the camera position to the plug-in.
    size_t handled() const { return logged("Sending ID of selected camera to Harnet Plugin"); }

    // The thin client sends `m`; returns once the picker has handled it (a
    // message that ends without the camera refresh: once it was received).
    bool send(const DeviceManagerMessage& m, bool refreshes = true) {
        const size_t before = refreshes ? handled() : logged("Message Received:");
        const std::string block = bytes(m);
        if (pull_.send(block.data(), block.size()) != 0)
            return false;
        return eventually([&] {
            return (refreshes ? handled() : logged("Message Received:")) > before;
        });
    }

    // What the picker has sent on "DeviceManagerPush" since the last call,
    // without the list requests (counted in `requests`): a block of the
    // test's own after all of them marks the end.
    std::vector<std::string> sent(bool ids = false) {
        picker_.sendData(message(ePlayTestSound));
        std::vector<std::string> out;
        for (;;) {
            auto block = push_.receive(kWait);
            if (!block) {
                ADD_FAILURE() << "the end mark did not arrive";
                return out;
            }
            DeviceManagerMessage m;
            EXPECT_TRUE(m.ParseFromArray(block->data(), static_cast<int>(block->size())));
            if (m.type() == ePlayTestSound)
                return out;
            if (m.type() == eRequestList)
                ++requests;
            else
                out.push_back(describe(m, ids));
        }
    }

    // Waits for `count` list requests, then answers with the list.
    void answerListAfter(int count, const DeviceManagerMessage& list) {
        int seen = 0;
        while (seen < count) {
            auto block = push_.receive(kWait);
            ASSERT_TRUE(block) << "no list request";
            DeviceManagerMessage m;
            ASSERT_TRUE(m.ParseFromArray(block->data(), static_cast<int>(block->size())));
            ASSERT_EQ(eRequestList, m.type());
            EXPECT_EQ(0, m.devices_size());
            ++seen;
        }
        requests += seen;
        ASSERT_TRUE(send(list));
    }

    int requests = 0;

private:
    void connect() {
        EXPECT_EQ(vdi::ThinClient::Connect::Connected, pull_.connect(kWait));
        EXPECT_EQ(vdi::ThinClient::Connect::Connected, push_.connect(kWait));
    }

    vdtest::LogCapture log_{"dovrel_settings"};
    TrayIcon tray_;
    std::unique_ptr<DevicePicker> own_;
    DevicePicker& picker_;
    vdi::ThinClient pull_{"DeviceManagerPull"};
    vdi::ThinClient push_{"DeviceManagerPush"};
};

inline void removeLastActiveFile() {
    std::remove(lastActiveFile().c_str());
}

} // namespace pickertest
