// What the window-overlap tests share: the named tables as the hook programs
// see them, and a listener that records its notifications.
#pragma once

#include <windows.h>

#include <WinOverlap.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace overlaptest {

// The names every user of the tables knows.
inline const wchar_t kHwndMapping[] = L"Local\\HWNDMapping{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
inline const wchar_t kHwndMutex[] = L"HWNDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
inline const wchar_t kPidMapping[] = L"Local\\PIDMapping{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
inline const wchar_t kPidMutex[] = L"PIDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
inline const wchar_t kPidEvent[] = L"Local\\PIDEvent{62B7E648-B83E-4A01-9C26-F38CC53644E0}";

// A view of a named table, opened or made as a hook program would.
class TableView {
public:
    TableView(const wchar_t* name, size_t bytes) : bytes_(bytes) {
        mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
        if (!mapping_)
            mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          DWORD(bytes), name);
        view_ = mapping_ ? static_cast<unsigned char*>(
                               MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, bytes))
                         : nullptr;
    }
    ~TableView() {
        if (view_)
            UnmapViewOfFile(view_);
        if (mapping_)
            CloseHandle(mapping_);
    }
    TableView(const TableView&) = delete;
    TableView& operator=(const TableView&) = delete;

    bool valid() const { return view_ != nullptr; }
    unsigned char* bytes() const { return view_; }
    std::vector<unsigned char> snapshot() const { return {view_, view_ + bytes_}; }
    // Value number `index` (8 bytes each), read as little-endian.
    int64_t value(size_t index) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | view_[8 * index + i];
        return int64_t(v);
    }
    void set(size_t index, int64_t value) {
        for (int i = 0; i < 8; ++i)
            view_[8 * index + i] = static_cast<unsigned char>(uint64_t(value) >> (8 * i));
    }
    void clear() { std::fill(view_, view_ + bytes_, 0); }

private:
    size_t bytes_;
    HANDLE mapping_ = nullptr;
    unsigned char* view_ = nullptr;
};

// HWND table entries: value 4 * entry + field (0 the window, 1-3 listeners).
inline size_t field(size_t entry, size_t field) {
    return 4 * entry + field;
}

// How a handle is stored: its 32 bits, sign-extended.
inline int64_t stored(HWND window) {
    return int32_t(uint32_t(reinterpret_cast<uintptr_t>(window)));
}

inline HWND fakeWindow(uintptr_t value) {
    return reinterpret_cast<HWND>(value);
}

using Notification = std::pair<WPARAM, int64_t>;

class RecordingListener : public WinOverlapListener {
public:
    bool onWindowNotification(WPARAM wParam, int64_t lParam) override {
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(wParam, lParam);
            then = onCall;
        }
        changed_.notify_all();
        if (then)
            then();
        return true;
    }

    // The notifications so far, once there are at least `count` (bounded).
    std::vector<Notification> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= count; });
        return calls_;
    }
    std::vector<Notification> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Runs after each notification, on the listener thread.
    std::function<void()> onCall;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notification> calls_;
};

} // namespace overlaptest
