// ReceivedMessage.cpp - the received block's request and its dump.
#include "ReceivedMessage.h"

#include "DovrelCMessage.pb.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>

namespace vc = KorvaneUCClientsVC;

namespace dovrel {

namespace {

using Kind = ReceivedRequest::Kind;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The wire types of the encoding.
enum WireType {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

// Groups nested deeper than this end the walk, as they end the run time's
// parse.
constexpr int kMaxGroupDepth = 100;

// Reads a base-128 number of at most `maxBytes` bytes; false when it is cut
// off or longer.
bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value, int maxBytes = 10) {
    value = 0;
    for (int i = 0; i < maxBytes && p < end; ++i) {
        const uint8_t byte = *p++;
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// A field's tag: false when it is cut off, too long, or names field 0.
bool readTag(const uint8_t*& p, const uint8_t* end, uint32_t& number, int& wireType) {
    uint64_t tag;
    if (!readVarint(p, end, tag, 5) || tag > UINT32_MAX || (tag >> 3) == 0)
        return false;
    number = static_cast<uint32_t>(tag >> 3);
    wireType = static_cast<int>(tag & 7);
    return true;
}

bool take(const uint8_t*& p, const uint8_t* end, uint64_t count) {
    if (count > static_cast<uint64_t>(end - p))
        return false;
    p += count;
    return true;
}

// Moves `p` past one whole value of `wireType` (a group up to its end);
// false when the value is cut off or is no value (an end of group outside
// its group, wire types 6 and 7).
bool skipValue(const uint8_t*& p, const uint8_t* end, int wireType, uint32_t number, int depth) {
    uint64_t value;
    switch (wireType) {
    case kVarint:
        return readVarint(p, end, value);
    case kFixed64:
        return take(p, end, 8);
    case kFixed32:
        return take(p, end, 4);
    case kLengthDelimited:
        return readVarint(p, end, value) && take(p, end, value);
    case kStartGroup:
        if (depth >= kMaxGroupDepth)
            return false;
        for (;;) {
            uint32_t inner;
            int innerType;
            if (!readTag(p, end, inner, innerType))
                return false;
            if (innerType == kEndGroup)
                return inner == number;
            if (!skipValue(p, end, innerType, inner, depth + 1))
                return false;
        }
    default:
        return false;
    }
}

void appendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Appends to `out` the fields of a message of `type` in [p, end) whose
// whole value is there, in order, up to the first that is cut off or
// breaks the encoding. A field of a message type counts as soon as its
// length was read, holding the whole fields found inside it (also when
// the block ends inside it); a fault inside it ends the walk after it.
// False when the walk ended before `end`.
bool wholeFields(const uint8_t* p, const uint8_t* end, const Descriptor* type, std::string& out) {
    while (p < end) {
        const uint8_t* const start = p;
        uint32_t number;
        int wireType;
        if (!readTag(p, end, number, wireType))
            return false;
        const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(number));
        if (field && field->type() == FieldDescriptor::TYPE_MESSAGE &&
            wireType == kLengthDelimited) {
            const uint8_t* const tagEnd = p;
            uint64_t length;
            if (!readVarint(p, end, length))
                return false;
            const bool cut = length > static_cast<uint64_t>(end - p);
            const uint8_t* const valueEnd = cut ? end : p + length;
            std::string inner;
            const bool whole = wholeFields(p, valueEnd, field->message_type(), inner) && !cut;
            out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(tagEnd - start));
            appendVarint(out, inner.size());
            out += inner;
            if (!whole)
                return false;
            p = valueEnd;
            continue;
        }
        if (!skipValue(p, end, wireType, number, 0))
            return false;
        out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
    return true;
}

Kind configurationRequest(vc::ConfigurationType type) {
    switch (type) {
    case vc::TARNEL:
        return Kind::AddressRequest;
    case vc::DEVICENAME:
        return Kind::DeviceNameRequest;
    case vc::CERTIFICATEFILESREQUEST:
        return Kind::CertificatesRequest;
    case vc::DOVREL_STARTED:
        return Kind::Started;
    case vc::MAKECALL:
        return Kind::MakeCall;
    case vc::SRTP:
        return Kind::SrtpRequest;
    case vc::LSC_AUTH_REQUEST:
        return Kind::LscRequest;
    case vc::STATUS:
    case vc::LOGLEVEL:
    case vc::MEDIATYPEPREF:
    case vc::CERTIFICATEFILESRESPONSE:
    case vc::LOCALE:
        return Kind::Ignored; // the library's own reports coming back
    case vc::CERTIFICATESNULL:
    case vc::VOLUME:
        return Kind::UnknownConfigurationType;
    }
    return Kind::UnknownConfigurationType; // not reached: the parse sets only values
}

} // namespace

ReceivedRequest readReceivedBlock(const void* data, unsigned length) {
    ReceivedRequest request;
    if (length > kMaxReceivedBlock || (!data && length > 0))
        return request; // WithoutType
    // What the parse read before a fault counts, but only fields whose whole
    // value the block holds: the run time's partial parse would mark a field
    // whose value is cut off as present, with a value read as if zeros
    // followed the block. The required fields are tested below.
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string whole;
    wholeFields(bytes, bytes + length, vc::DovrelCMessage::descriptor(), whole);
    vc::DovrelCMessage message;
    (void)message.ParsePartialFromString(whole);
    if (!message.IsInitialized()) {
        request.kind = Kind::NotInitialized;
        return request;
    }
    if (!message.has_type())
        return request; // WithoutType
    switch (message.type()) {
    case vc::LOG:
        if (message.has_logmessage()) {
            request.kind = Kind::Log;
            request.text = message.logmessage();
        } else {
            request.kind = Kind::Ignored;
        }
        return request;
    case vc::CONFIGURATION:
        if (!message.has_configuration())
            request.kind = Kind::MissingConfiguration;
        else if (!message.configuration().has_type())
            request.kind = Kind::ConfigurationWithoutType;
        else
            request.kind = configurationRequest(message.configuration().type());
        return request;
    case vc::TARNEL_STATUS: {
        const vc::TarnelStatusStruct& status = message.tarnelstatus();
        request.kind = Kind::TarnelStatus;
        request.connected = status.has_status() && status.status() == vc::TARNEL_CONNECTED;
        request.deviceName = status.devicename();
        request.directoryNumber = status.directorynumber();
        return request;
    }
    default:
        request.kind = Kind::UnknownMessageType;
        return request;
    }
}

std::string hexDump(const void* data, unsigned length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    const unsigned count = data ? std::min(length, 128u) : 0;
    std::string text;
    text.reserve(count * 3);
    for (unsigned i = 0; i < count; ++i) {
        if (bytes[i] >= 16)
            text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
        text += ' ';
    }
    return text;
}

} // namespace dovrel
