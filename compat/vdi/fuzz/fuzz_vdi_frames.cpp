// The stream transport's bytes as a peer sends them: any bytes fed to the
// frame reader whole and again in pieces, the desktop's check of the
// opening Hello on each frame, and the input read as an encoded stream
// name from the sockets' folder. The first byte gives the pieces' sizes
// and the frame at which the reader is told to stop; the rest is the
// connection's bytes.
//
// Whatever the bytes, nothing may fault, and: the frames do not depend on
// how the bytes came in; each is of a known kind with the length its kind
// allows, and written again they give back the bytes they came from; the
// reader stops where it was told, calls a bad header malformed at once and
// is mid-frame exactly when bytes of an unfinished frame are left; only a
// Hello of this transport's magic number and version opens a connection;
// a name that decodes encodes back to the same bytes.
#include "vdi_wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vdi::wire;

namespace {

// A rule that does not hold ends the run, the fuzzer keeping the input.
void check(bool holds) {
    if (!holds)
        std::abort();
}

struct Frame {
    Kind kind;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

struct Reading {
    std::vector<Frame> frames;
    FrameReader::Status status = FrameReader::Status::More;
    bool midFrame = false;
};

// Feeds `bytes` in pieces whose sizes come from `seed` (one piece when it
// is 0), stopping the reader after frame `stopAt` (never when negative).
Reading read(const std::vector<char>& bytes, uint8_t seed, int stopAt) {
    Reading reading;
    FrameReader reader;
    uint32_t state = seed;
    size_t at = 0;
    while (at < bytes.size() && reading.status == FrameReader::Status::More) {
        size_t piece = bytes.size() - at;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<size_t>(piece, 1 + (state >> 16) % 23);
        }
        // Each piece in a buffer of its own size, so a read past it faults.
        const std::vector<char> chunk(bytes.begin() + at, bytes.begin() + at + piece);
        at += piece;
        reading.status = reader.feed(chunk.data(), chunk.size(),
                                     [&](Kind kind, const char* data, uint32_t length) {
            reading.frames.push_back({kind, std::string(data, length)});
            return static_cast<int>(reading.frames.size()) - 1 != stopAt;
        });
    }
    reading.midFrame = reader.midFrame();
    return reading;
}

bool allowedLength(Kind kind, uint32_t length) {
    switch (kind) {
    case Kind::Hello:
        return length == sizeof(HelloPayload);
    case Kind::Accept:
        return length == sizeof(AcceptPayload);
    case Kind::Busy:
        return length == 0;
    case Kind::Block:
        return length <= kMaxBlock;
    }
    return false;
}

void checkHello(const Frame& frame) {
    const bool opens = isHello(frame.kind, frame.payload.data(),
                               static_cast<uint32_t>(frame.payload.size()));
    if (frame.kind != Kind::Hello) {
        check(!opens);
        return;
    }
    HelloPayload hello;
    std::memcpy(&hello, frame.payload.data(), sizeof hello);
    check(opens == (hello.magic == kMagic && hello.version == kVersion));
}

void checkName(const std::string& encoded) {
    std::string name;
    if (decodeName(encoded, &name)) {
        check(!name.empty() && encodeName(name) == encoded);
    }
    const std::string again = encodeName(encoded);
    if (again.empty())
        return;
    check(again.size() <= kMaxEncodedName);
    check(decodeName(again, &name) && name == encoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t seed = data[0];
    const std::vector<char> bytes(data + 1, data + size);
    const int stopAt = seed % 4 == 0 ? -1 : seed % 4 - 1;

    const Reading whole = read(bytes, 0, stopAt);
    const Reading pieces = read(bytes, seed | 1, stopAt);
    check(whole.frames == pieces.frames && whole.status == pieces.status);

    // The frames written again are the bytes they were read from.
    std::string written;
    for (const Frame& frame : whole.frames) {
        check(allowedLength(frame.kind, static_cast<uint32_t>(frame.payload.size())));
        const Header header{static_cast<uint32_t>(frame.kind),
                            static_cast<uint32_t>(frame.payload.size())};
        written.append(reinterpret_cast<const char*>(&header), sizeof header);
        written += frame.payload;
        checkHello(frame);
    }
    check(written.size() <= bytes.size() &&
          std::equal(written.begin(), written.end(), bytes.begin()));
    const size_t left = bytes.size() - written.size();

    switch (whole.status) {
    case FrameReader::Status::Stopped:
        check(stopAt >= 0 && static_cast<int>(whole.frames.size()) == stopAt + 1);
        break;
    case FrameReader::Status::Malformed: {
        // The header after the last frame is whole, and its kind or length
        // is not allowed.
        check(left >= sizeof(Header));
        Header header;
        std::memcpy(&header, bytes.data() + written.size(), sizeof header);
        check(!allowedLength(static_cast<Kind>(header.kind), header.length));
        break;
    }
    case FrameReader::Status::More:
        check(whole.midFrame == (left > 0) && pieces.midFrame == whole.midFrame);
        if (left >= sizeof(Header)) {
            Header header;
            std::memcpy(&header, bytes.data() + written.size(), sizeof header);
            check(allowedLength(static_cast<Kind>(header.kind), header.length) &&
                  left < sizeof header + header.length);
        }
        break;
    }

    checkName(std::string(bytes.begin(), bytes.end()));
    return 0;
}
