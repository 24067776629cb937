// Audio ring buffer between a device thread and the engine thread.
// The settings block brings <windows.h>, whose TRUE and FALSE must come
// before GLib's.
#include "audio_settings.h"

#include "audio_ringbuffer.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

// Copies `frames` samples of `sample_bytes` between a ring of `size` bytes
// (starting at byte `pos`, wrapping) and a caller's block whose samples are
// `stride` bytes apart.
void CopyIn(unsigned char* ring, int size, uint64_t pos, const unsigned char* src, int frames,
            int sample_bytes, int stride) {
    size_t at = static_cast<size_t>(pos % static_cast<uint64_t>(size));
    if (stride == sample_bytes) {
        size_t left = static_cast<size_t>(frames) * sample_bytes;
        while (left > 0) {
            const size_t n = std::min(left, static_cast<size_t>(size) - at);
            std::memcpy(ring + at, src, n);
            src += n;
            left -= n;
            at = 0;
        }
        return;
    }
    for (int i = 0; i < frames; i++) {
        std::memcpy(ring + at, src + static_cast<size_t>(i) * stride, sample_bytes);
        at = (at + sample_bytes) % static_cast<size_t>(size);
    }
}

// The reverse of CopyIn; the ring region read is zeroed.
void CopyOut(unsigned char* ring, int size, uint64_t pos, unsigned char* dst, int frames,
             int sample_bytes, int stride) {
    size_t at = static_cast<size_t>(pos % static_cast<uint64_t>(size));
    if (stride == sample_bytes) {
        size_t left = static_cast<size_t>(frames) * sample_bytes;
        while (left > 0) {
            const size_t n = std::min(left, static_cast<size_t>(size) - at);
            std::memcpy(dst, ring + at, n);
            std::memset(ring + at, 0, n);
            dst += n;
            left -= n;
            at = 0;
        }
        return;
    }
    for (int i = 0; i < frames; i++) {
        std::memcpy(dst + static_cast<size_t>(i) * stride, ring + at, sample_bytes);
        std::memset(ring + at, 0, sample_bytes);
        at = (at + sample_bytes) % static_cast<size_t>(size);
    }
}

} // namespace

AudioRingbuffer::AudioRingbuffer(GstClock* clock, const char* debug_name) {
    if (clock != nullptr)
        clock_ = GST_CLOCK(gst_object_ref(clock));
    wait_clock_ = clock_ != nullptr ? GST_CLOCK(gst_object_ref(clock_)) : gst_system_clock_obtain();
    if (debug_name != nullptr) {
        const std::string path = std::string(debug_name) + ".txt";
        debug_file_ = std::fopen(path.c_str(), "w");
    }
}

AudioRingbuffer::~AudioRingbuffer() {
    DisableRead();
    DisableWrite();
    if (debug_file_ != nullptr)
        std::fclose(debug_file_);
    if (clock_ != nullptr)
        gst_object_unref(clock_);
    gst_object_unref(wait_clock_);
}

uint64_t AudioRingbuffer::ClockTimeLocked() const {
    if (clock_ == nullptr)
        return 0;
    return gst_clock_get_time(clock_) - start_time_;
}

bool AudioRingbuffer::Configure(int rate, int length_ms, unsigned headroom_ms, int sample_bytes,
                                int is_capture, int priority) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (configured_ && rate == rate_ && length_ms == length_ms_ && headroom_ms == headroom_ms_ &&
        sample_bytes == sample_bytes_ && is_capture == is_capture_ && priority == priority_) {
        audio_log(AUDIO_LOG_INFO,
                  "Attempted to reconfigure ringbuffer with the same settings. Resetting the "
                  "buffer..");
        ResetLocked();
        SetHeadroomLocked(static_cast<float>(headroom_ms_));
        return true;
    }
    if (debug_file_ != nullptr) {
        std::fprintf(debug_file_, "Configure,\tsr: %u,\tl: %u,\thr: %u,\tss: %u,\tt: %d,\tp: %d\n",
                     static_cast<unsigned>(rate), static_cast<unsigned>(length_ms), headroom_ms,
                     static_cast<unsigned>(sample_bytes), is_capture, priority);
        std::fflush(debug_file_);
    }
    // The storage goes first: a ring that cannot have its new storage has
    // none (and drops writes and reads silence) rather than a stale one.
    buffer_.clear();
    buffer_.shrink_to_fit();
    size_ = 0;
    configured_ = false;
    const int64_t bytes =
        sample_bytes > 0 ? static_cast<int64_t>(rate) * length_ms * sample_bytes / 1000 : 0;
    // Whole samples only, so that no sample straddles the end.
    const int64_t size = sample_bytes > 0 ? bytes - bytes % sample_bytes : 0;
    bool allocated = size > 0 && size <= INT_MAX;
    if (allocated) {
        try {
            buffer_.assign(static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
    }
    if (!allocated) {
        audio_log(AUDIO_LOG_FAILURE, "Ringbuffer allocation failed!");
        return false;
    }
    size_ = static_cast<int>(size);
    rate_ = rate;
    length_ms_ = length_ms;
    headroom_ms_ = headroom_ms;
    sample_bytes_ = sample_bytes;
    is_capture_ = is_capture;
    priority_ = priority;
    channels_ = 1;
    estimator_.Reset(rate);
    start_time_ = clock_ != nullptr ? gst_clock_get_time(clock_) : 0;
    ResetLocked();
    SetHeadroomLocked(static_cast<float>(headroom_ms));
    configured_ = true;
    return true;
}

void AudioRingbuffer::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
}

void AudioRingbuffer::ResetLocked() {
    audio_log(AUDIO_LOG_INFO, "[%s] AudioRingbuffer::Reset()\n", Tag());
    std::fill(buffer_.begin(), buffer_.end(), 0);
    read_pos_ = 0;
    write_pos_ = 0;
}

void AudioRingbuffer::SetHeadroom(float ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetHeadroomLocked(ms);
}

void AudioRingbuffer::SetHeadroomLocked(float ms) {
    if (!(ms > 0.0f))
        ms = 0.0f;
    const float samples = static_cast<float>(rate_) * ms * 0.001f;
    const int h = sample_bytes_ * static_cast<int>(samples) * channels_;
    const int unit = std::max(sample_bytes_ * channels_, 1);
    if (is_capture_ && static_cast<uint64_t>(h) <= write_pos_) {
        const uint64_t old = read_pos_;
        read_pos_ = write_pos_ - h;
        audio_log(AUDIO_LOG_INFO,
                  "[%s] AudioRingbuffer::SetHeadroom - requested headroom = %.2fms, wptr = "
                  "%" PRIu64 ", moved rptr %" PRIu64 " to %" PRIu64
                  " (wptr-%d), sample rate = %dHz, sample size = %d, channels = %d",
                  Tag(), ms, write_pos_ / unit, old / unit, read_pos_ / unit, h / unit, rate_,
                  sample_bytes_, channels_);
    } else {
        const uint64_t old = write_pos_;
        write_pos_ = read_pos_ + h;
        audio_log(AUDIO_LOG_INFO,
                  "[%s] AudioRingbuffer::SetHeadroom - requested headroom = %.2fms, rptr = "
                  "%" PRIu64 ", moved wptr %" PRIu64 " to %" PRIu64
                  " (rptr+%d), sample rate = %dHz, sample size = %d, channels = %d",
                  Tag(), ms, read_pos_ / unit, old / unit, write_pos_ / unit, h / unit, rate_,
                  sample_bytes_, channels_);
    }
    fill_after_read_ = h;
    fill_before_write_ = h;
    DebugLineLocked("Head", 0, ClockTimeLocked());
}

void AudioRingbuffer::DebugLineLocked(const char* what, int frames, uint64_t t) {
    if (debug_file_ == nullptr)
        return;
    const int unit = std::max(sample_bytes_ * channels_, 1);
    const uint64_t rp = read_pos_ / unit;
    const uint64_t wp = write_pos_ / unit;
    std::fprintf(debug_file_,
                 "%s,\ts: %d,\trp: %" PRIu64 ",\twp: %" PRIu64 ",\th: %d,\tt: %" PRIu64 "\n", what,
                 frames, rp, wp, static_cast<int>(wp - rp), t);
    std::fflush(debug_file_);
}

bool AudioRingbuffer::Write(const void* data, int bytes, int frame_bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!write_enabled_)
        return false;
    if (size_ == 0 || frame_bytes < sample_bytes_ || bytes < 0)
        return false;
    const int frames = bytes / frame_bytes;
    const uint64_t t = ClockTimeLocked();
    if (is_capture_ && estimate_rate_ && clock_ != nullptr)
        estimator_.Update(static_cast<int>(write_pos_ / channels_ / sample_bytes_), t);
    DebugLineLocked("W", frames, t);
    CopyIn(buffer_.data(), size_, write_pos_, static_cast<const unsigned char*>(data), frames,
           sample_bytes_, frame_bytes);
    fill_before_write_ = static_cast<int>(write_pos_ - read_pos_);
    write_pos_ += static_cast<uint64_t>(frames) * sample_bytes_;
    if (reader_waiting_) {
        {
            std::lock_guard<std::mutex> ack_lock(ack_mutex_);
            ack_ = false;
        }
        WakeReaderLocked();
        lock.unlock();
        {
            // The reader acknowledges every wake, also one that ends in a
            // time-out, so this wait always ends.
            std::unique_lock<std::mutex> ack_lock(ack_mutex_);
            ack_cond_.wait(ack_lock, [this] { return ack_; });
        }
        lock.lock();
    }
    return true;
}

void AudioRingbuffer::WakeReaderLocked() {
    if (pending_wait_ != nullptr)
        gst_clock_id_unschedule(pending_wait_);
}

bool AudioRingbuffer::Read(void* out, int bytes, int frame_bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!read_enabled_)
        return false;
    if (frame_bytes < sample_bytes_ || frame_bytes <= 0 || bytes < 0)
        return false;
    const int frames = bytes / frame_bytes;
    if (size_ == 0) {
        // No storage: silence.
        std::memset(out, 0, static_cast<size_t>(frames) * frame_bytes);
        return false;
    }
    const int64_t needed = static_cast<int64_t>(frames) * sample_bytes_;
    const uint64_t t = ClockTimeLocked();
    if (!is_capture_ && estimate_rate_ && clock_ != nullptr)
        estimator_.Update(static_cast<int>(read_pos_ / channels_ / sample_bytes_), t);
    DebugLineLocked("R", frames, t);

    if (priority_ == 1 && write_enabled_) {
        while (static_cast<int64_t>(write_pos_ - read_pos_) < needed && write_enabled_ &&
               read_enabled_) {
            reader_waiting_ = true;
            const GstClockTime began = gst_clock_get_time(wait_clock_);
            GstClockID id = gst_clock_new_single_shot_id(wait_clock_, began + kReadTimeout);
            pending_wait_ = id;
            lock.unlock();
            const GstClockReturn woke = gst_clock_id_wait(id, nullptr);
            lock.lock();
            pending_wait_ = nullptr;
            gst_clock_id_unref(id);
            {
                std::lock_guard<std::mutex> ack_lock(ack_mutex_);
                ack_ = true;
            }
            ack_cond_.notify_all();
            const GstClockTime waited = gst_clock_get_time(wait_clock_) - began;
            if (waited > 10 * GST_MSECOND) {
                audio_log(AUDIO_LOG_INFO,
                          "[%s] AudioRingbuffer::Read() - waited %u:%02u:%02u.%09u for data to "
                          "be written before proceeding (rp = %" PRIu64 ").",
                          Tag(), static_cast<unsigned>(waited / (3600 * GST_SECOND)),
                          static_cast<unsigned>(waited / (60 * GST_SECOND) % 60),
                          static_cast<unsigned>(waited / GST_SECOND % 60),
                          static_cast<unsigned>(waited % GST_SECOND),
                          read_pos_ / channels_ / sample_bytes_);
            }
            if (woke != GST_CLOCK_UNSCHEDULED) {
                reader_waiting_ = false;
                lock.unlock();
                audio_log(AUDIO_LOG_FAILURE,
                          "[%s] AudioRingbuffer::Read - returning due to timeout.", Tag());
                return false;
            }
            // The ring may have lost its storage while the lock was free.
            if (size_ == 0) {
                reader_waiting_ = false;
                std::memset(out, 0, static_cast<size_t>(frames) * frame_bytes);
                return false;
            }
        }
        reader_waiting_ = false;
        // Reading stopped during the wait: nothing is read.
        if (!read_enabled_)
            return false;
    }
    CopyOut(buffer_.data(), size_, read_pos_, static_cast<unsigned char*>(out), frames,
            sample_bytes_, frame_bytes);
    read_pos_ += static_cast<uint64_t>(needed);
    fill_after_read_ = static_cast<int>(write_pos_ - read_pos_);
    return true;
}

float AudioRingbuffer::GetLevel() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int fill = is_capture_ ? fill_after_read_ : fill_before_write_;
    const int per_ms = (rate_ / 1000) * sample_bytes_ * channels_;
    if (per_ms == 0)
        return 0.0f;
    return static_cast<float>(fill) / static_cast<float>(per_ms);
}

GstClock* AudioRingbuffer::GetClock() {
    return clock_ != nullptr ? GST_CLOCK(gst_object_ref(clock_)) : nullptr;
}

void AudioRingbuffer::EnableRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_enabled_ = true;
}

void AudioRingbuffer::EnableWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_enabled_ = true;
}

void AudioRingbuffer::DisableRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_enabled_ = false;
    if (priority_ == 1)
        WakeReaderLocked();
}

void AudioRingbuffer::DisableWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_enabled_ = false;
    WakeReaderLocked();
}

void AudioRingbuffer::SetRateEstimation(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    estimate_rate_ = on;
}

bool AudioRingbuffer::GetRateCoeffs(double* rate, double* offset) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!configured_ || !estimate_rate_)
            return false;
    }
    return estimator_.CalculateRateCoeffs(rate, offset);
}

uint64_t AudioRingbuffer::read_pos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_pos_;
}

uint64_t AudioRingbuffer::write_pos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_pos_;
}

int AudioRingbuffer::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}
