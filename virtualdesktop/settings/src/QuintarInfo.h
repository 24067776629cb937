// QuintarInfo.h - whether the thin client runs the media engine.
//
// Two streams of their own, "Quintar Info RX" (the thin client's answers)
// and "Quintar Info TX": whenever either comes up the agent sends "ping" on
// it, and a thin client with the media engine answers on the receive stream
// with the engine's 16-byte version record (three version numbers and a
// build number, 32-bit little-endian each). The rest of the agent uses only
// the fact that a record has arrived since the last stop of either stream.
//
// Threads: the observer calls come on the stream component's delivery
// threads (one per stream); the received flag is read on the agent's
// user-interface thread. The flag is atomic and the record is guarded, so
// any thread may read either.
#pragma once

#include <DovrelCommunication.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quintar {

class QuintarInfo : public DovrelCommunication::IStreamObserver {
public:
    struct VersionRecord {
        uint32_t version[3];
        uint32_t build;
    };

    // Creates the receive stream, then the send stream, and subscribes to
    // each one that could be made (a stream that could not be made stays
    // absent, silently). A stream that is already up is pinged at once.
    QuintarInfo();
    // Unsubscribes from the send stream, then from the receive stream, and
    // gives both back.
    ~QuintarInfo() override;
    QuintarInfo(const QuintarInfo&) = delete;
    QuintarInfo& operator=(const QuintarInfo&) = delete;

    // Up: "ping" on the stream that came up. Down (either stream): the
    // received flag is cleared.
    void OnStreamStateChange(DovrelCommunication::IStream* stream, bool available) override;
    // A record from the receive stream: kept, and the flag set. A message of
    // fewer than 16 bytes, or one on the send stream, is ignored.
    void OnStreamData(DovrelCommunication::IStream* stream, const void* data,
                      unsigned length) override;

    // The record in a block from the receive stream: its first 16 bytes;
    // none in a shorter block.
    static std::optional<VersionRecord> readVersionRecord(const void* data, unsigned length);

    // A version record has arrived since the last stop of either stream.
    bool isInfoReceived() const { return received_.load(); }
    // The last record received (all zero before any).
    VersionRecord versionRecord() const;

private:
    std::atomic<bool> received_{false};
    mutable std::mutex recordMutex_;
    VersionRecord record_{};
    DovrelCommunication::IStream* sendStream_ = nullptr;
    DovrelCommunication::IStream* receiveStream_ = nullptr;
};

} // namespace quintar
