// Collects the engine log's lines, at the level given on, while it lives.
#pragma once

#include "audio_settings.h"

// <windows.h>, which audio_settings.h reaches on Windows, defines far and
// near as nothing (the old pointer qualifiers); the tests name their
// loudspeaker and microphone buffers so.
#undef far
#undef near

#include <mutex>
#include <string>
#include <vector>

class EngineLogCapture {
public:
    explicit EngineLogCapture(int level = AUDIO_LOG_DEBUG) {
        audio_log_set_level(level);
        audio_log_set_callback(&EngineLogCapture::Collect, this);
    }
    ~EngineLogCapture() {
        audio_log_set_callback(nullptr, nullptr);
        audio_log_set_level(0);
    }
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    // Whether a line containing `text` was logged at `level`.
    bool Logged(int level, const std::string& text) const {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& l : lines_) {
            if (l.first == level && l.second.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    int Count(const std::string& text) const {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.second.find(text) != std::string::npos;
        return n;
    }

    // Every line's text, each ended by a newline, in the order logged.
    std::string Text() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::string text;
        for (const auto& l : lines_)
            text += l.second + "\n";
        return text;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    static void Collect(int level, const char* text, void* user) {
        auto* self = static_cast<EngineLogCapture*>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.emplace_back(level, text);
    }
    mutable std::mutex lock_;
    std::vector<std::pair<int, std::string>> lines_;
};
