// QuintarInfo.cpp - the media-engine check on its two streams.
#include "QuintarInfo.h"

#include "AgentLog.h"

#include <initializer_list>

using dovrelsettings::agentLogger;

namespace quintar {
namespace {

// Four bytes with no terminator, so sizeof kPing is 4 and the ping sent is exactly "ping".
const char kPing[] = {'p', 'i', 'n', 'g'};
// Three version numbers and one build number, 4 bytes each.
constexpr unsigned kRecordSize = 16;

uint32_t littleEndian32(const unsigned char* bytes) {
    // Each byte is widened to uint32_t before it is shifted, so the shift by 24 never goes through
    // a signed int. For example, bytes 01 02 00 00 give 0x0201, which is 513.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Creates a media-engine stream; null when it could not be made.
DovrelCommunication::IStream* openStream(const char* name, int side) {
    DovrelCommunication::IStream* stream = nullptr;
    // A nonzero result and a null stream both count as failure. The constructor and destructor
    // skip a null stream.
    if (CreateStream(&stream, name, side, 1, 1) != 0 || !stream)
        return nullptr;
    return stream;
}

} // namespace

QuintarInfo::QuintarInfo() {
    // Both streams are set before either is subscribed: a record arriving on
    // the receive stream's thread at once is told apart by them.
    receiveStream_ = openStream("Quintar Info RX", 1);
    sendStream_ = openStream("Quintar Info TX", 0);
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream)
            stream->subscribe(this);
    // A thin client may have connected before the subscription, whose
    // arrival no observer heard.
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream && stream->isAvailable())
            stream->send(kPing, sizeof kPing);
}

QuintarInfo::~QuintarInfo() {
    // Each stream is unsubscribed before it is given back, and the send stream goes first, which
    // is the reverse of creation.
    for (DovrelCommunication::IStream* stream : {sendStream_, receiveStream_}) {
        if (stream) {
            stream->unsubscribe(this);
            ReleaseStream(stream);
        }
    }
}

// Either stream coming up is pinged, including the send stream. Going down clears only the flag:
// record_ keeps the last values, so versionRecord still returns them.
void QuintarInfo::OnStreamStateChange(DovrelCommunication::IStream* stream, bool available) {
    if (available)
        stream->send(kPing, sizeof kPing);
    else
        received_.store(false);
}

void QuintarInfo::OnStreamData(DovrelCommunication::IStream* stream, const void* data,
                               unsigned length) {
    // Only the receive stream carries version records. Anything on the send stream is logged and
    // dropped.
    if (stream != receiveStream_) {
        LOG4CXX_DEBUG(agentLogger(),
                      "QuintarInfo: ignoring " << length << " bytes on the send stream");
        return;
    }
    // A block longer than 16 bytes is accepted, and the bytes after the first 16 are ignored.
    const std::optional<VersionRecord> read = readVersionRecord(data, length);
    if (!read) {
        LOG4CXX_DEBUG(agentLogger(), "QuintarInfo: ignoring a version record of "
                                         << length << " bytes (" << kRecordSize << " expected)");
        return;
    }
    const VersionRecord record = *read;
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        // The flag is set only after the record is stored and the mutex released. A thread that
        // sees isInfoReceived() true then reads this record or a later one.
        record_ = record;
    }
    received_.store(true);
    LOG4CXX_DEBUG(agentLogger(), "QuintarInfo: media engine " << record.version[0] << "."
                                     << record.version[1] << "." << record.version[2]
                                     << " build " << record.build);
}

std::optional<QuintarInfo::VersionRecord> QuintarInfo::readVersionRecord(const void* data,
                                                                         unsigned length) {
    // A null pointer gives no record even when the length would be enough.
    if (length < kRecordSize || !data)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    VersionRecord record;
    for (int i = 0; i < 3; ++i)
        record.version[i] = littleEndian32(bytes + 4 * i);
    // The build number is bytes 12 to 15, after the three version numbers at 0, 4 and 8.
    record.build = littleEndian32(bytes + 12);
    return record;
}

QuintarInfo::VersionRecord QuintarInfo::versionRecord() const {
    // The whole struct is copied under the lock, so a reader never sees half of a record stored on
    // a delivery thread.
    std::lock_guard<std::mutex> guard(recordMutex_);
    return record_;
}

} // namespace quintar
