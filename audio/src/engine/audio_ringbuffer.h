// Byte ring between a device's own thread and the engine's 10 ms step: read
// and write positions since the last reset, a headroom between them, an
// optional blocking read that waits for the writer, and the positions fed
// with the pipeline clock's time into the device's clock-rate estimator.
#ifndef RUVO_AUDIO_RINGBUFFER_H
#define RUVO_AUDIO_RINGBUFFER_H

#include "clockrate_manager.h"

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

class AudioRingbuffer {
public:
    // How long a blocking read waits for the writer.
    static constexpr GstClockTime kReadTimeout = GST_SECOND;

    // Takes a reference to `clock` (which may be null). With a debug name,
    // every position change is logged to "<debug_name>.txt".
    AudioRingbuffer(GstClock* clock, const char* debug_name);
    ~AudioRingbuffer();
    AudioRingbuffer(const AudioRingbuffer&) = delete;
    AudioRingbuffer& operator=(const AudioRingbuffer&) = delete;

    // Storage for length_ms of audio at `rate`; the same six values again
    // only clear the data and place the headroom anew. False (and no
    // storage) when the storage cannot be had.
    bool Configure(int rate, int length_ms, unsigned headroom_ms, int sample_bytes, int is_capture,
                   int priority);

    // Stores bytes / frame_bytes samples, the first sample_bytes of each
    // frame. False when writing is disabled or the ring has no storage.
    bool Write(const void* data, int bytes, int frame_bytes);
    // Fills the first sample_bytes of each of bytes / frame_bytes frames and
    // zeroes what it read; beyond the written data it reads zeros. With
    // priority 1 it first waits for the writer (at most kReadTimeout of the
    // clock). False when reading is disabled, on a time-out and when the
    // ring has no storage (then the samples are zeroed).
    bool Read(void* out, int bytes, int frame_bytes);

    // Puts ms of audio between the positions (a negative value counts as 0).
    void SetHeadroom(float ms);
    // Zeroes the data and both positions.
    void Reset();
    // Fill in ms: before the last write (playout) or after the last read
    // (capture); negative while the reader runs ahead.
    float GetLevel();

    // The pipeline clock with an extra reference, or null.
    GstClock* GetClock();

    void EnableRead();
    void EnableWrite();
    // Both wake a reader waiting for data.
    void DisableRead();
    void DisableWrite();
    void SetRateEstimation(bool on);
    bool GetRateCoeffs(double* rate, double* offset);

    // Observers for tests and diagnostics.
    uint64_t read_pos();
    uint64_t write_pos();
    int size();

private:
    const char* Tag() const { return is_capture_ ? "CAPTURE" : "PLAYOUT"; }
    uint64_t ClockTimeLocked() const;
    void ResetLocked();
    void SetHeadroomLocked(float ms);
    void DebugLineLocked(const char* what, int frames, uint64_t t);
    void WakeReaderLocked();

    ClockrateManager estimator_;
    GstClock* clock_ = nullptr;
    // Times the blocking read: the pipeline clock, else the system clock.
    GstClock* wait_clock_ = nullptr;
    FILE* debug_file_ = nullptr;
    std::mutex mutex_;
    // A waiting reader sleeps on a single-shot id of wait_clock_ at its
    // time-out; the writer and the disabling calls unschedule it.
    GstClockID pending_wait_ = nullptr;
    std::mutex ack_mutex_;
    std::condition_variable ack_cond_;
    bool ack_ = false;
    bool reader_waiting_ = false;
    uint64_t start_time_ = 0;
    std::vector<unsigned char> buffer_;
    int size_ = 0;
    int rate_ = 0;
    int length_ms_ = 0;
    unsigned headroom_ms_ = 0;
    int sample_bytes_ = 0;
    int priority_ = 0;
    int is_capture_ = 0;
    int channels_ = 0;
    uint64_t read_pos_ = 0;
    uint64_t write_pos_ = 0;
    int fill_after_read_ = 0;
    int fill_before_write_ = 0;
    bool read_enabled_ = false;
    bool write_enabled_ = false;
    bool estimate_rate_ = true;
    bool configured_ = false;
};

#endif
