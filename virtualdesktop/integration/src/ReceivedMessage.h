// ReceivedMessage.h - what a block that the thin client sent on "DovrelQ"
// asks of the integration library, decided from the bytes alone (no
// logging, no state), and the hexadecimal form of a block for the log.
//
// A block is parsed as one DovrelCMessage; the fields the parse read decide,
// also when the bytes break off or are not a valid encoding. A field counts
// only when the block holds its whole value: a type whose number is cut off
// is no type, a volume whose level is cut off lacks its level. A block above
// the stream component's block size is not parsed and counts as a message
// without a type.
#ifndef RECEIVED_MESSAGE_H
#define RECEIVED_MESSAGE_H

#include <string>

namespace dovrel {

// The stream component delivers no larger block.
constexpr unsigned kMaxReceivedBlock = 1u << 20;

struct ReceivedRequest {
    enum class Kind {
        NotInitialized,           // a volume or SRTP info lacks a required field
        WithoutType,              // no readable message type
        Log,                      // `text` for the log
        Ignored,                  // nothing to do, nothing to log
        MissingConfiguration,     // CONFIGURATION without its configuration
        ConfigurationWithoutType, // a configuration without a type
        UnknownMessageType,       // a type this library does not receive
        UnknownConfigurationType, // a configuration type it does not receive
        AddressRequest,           // TARNEL: the TFTP address is asked for
        DeviceNameRequest,        // DEVICENAME
        CertificatesRequest,      // CERTIFICATEFILESREQUEST
        Started,                  // DOVREL_STARTED: every kept value again
        MakeCall,                 // MAKECALL: the client's window to the front
        SrtpRequest,              // SRTP
        LscRequest,               // LSC_AUTH_REQUEST
        TarnelStatus,             // the call-control status below
    };
    Kind kind = Kind::WithoutType;
    std::string text; // Log
    // TarnelStatus: a status without `status` counts as not connected.
    bool connected = false;
    std::string deviceName;
    std::string directoryNumber;
};

ReceivedRequest readReceivedBlock(const void* data, unsigned length);

// The first 128 bytes of a block at most, each as a lower-case hexadecimal
// number without leading zeros followed by one blank ("0 f ff ").
std::string hexDump(const void* data, unsigned length);

} // namespace dovrel

#endif // RECEIVED_MESSAGE_H
