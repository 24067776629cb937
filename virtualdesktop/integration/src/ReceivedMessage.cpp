// ReceivedMessage.cpp - the received block's request and its dump.
#include "ReceivedMessage.h"

#include "DovrelCMessage.pb.h"

#include <algorithm>

namespace vc = KorvaneUCClientsVC;

namespace dovrel {

namespace {

using Kind = ReceivedRequest::Kind;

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
    vc::DovrelCMessage message;
    // What the parse read counts, also when it stopped at a fault; the
    // required fields are tested below.
    (void)message.ParsePartialFromArray(data, static_cast<int>(length));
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
