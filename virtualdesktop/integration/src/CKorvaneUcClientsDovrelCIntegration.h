// CKorvaneUcClientsDovrelCIntegration.h - the integration library's one
// object per process: it keeps the last value of every client property the
// thin client needs, sends each change at once as one DovrelCMessage on the
// send stream "DovrelcLibQ", sends the kept values again whenever that
// stream becomes available (and when the thin client announces it started),
// and runs a settings dispatcher while the stream is available, which takes
// the locale identifier and the authentication status to the settings agent.
//
// Threads: the property handlers run on the client's threads, the send
// stream's state changes on its callback thread (or on the constructing
// thread), received blocks on the receive stream's callback thread, all at
// once. Messages are not sent by these threads: each is queued, and the send
// queue's thread sends them in queue order (SendQueue.h). A caller waits
// only while the queue is full, and its waits for the send order and for
// room together end one send time-out after it asked for the order. Two
// locks:
//   - sendOrder_ (recursive, first come first served: SendOrder) is held
//     across keeping a value and queueing its message, across both replays
//     and across an authentication hand-over, so the thin client and the
//     settings agent get the values in the order they were kept and never
//     an older value after a newer one. Every message is queued under it,
//     so a caller waiting for room is overtaken by no later one. Taken
//     first; held across a wait for room, never across a send.
//   - mutex_ guards the kept values, the stored locale identifier and
//     authentication pair, and the dispatcher pointer. A leaf: never held
//     while a stream sends, an observer runs or a dispatcher stops.
// The stream pointers are set by the constructor and emptied by the
// destructor once no thread that reads them runs: the receive stream is
// given back first (its callbacks queue answers), then the send stream's
// callbacks and the send queue's thread are ended, then the send stream is
// given back.
// A dispatcher is held by a counted reference for each post, so one that the
// send stream's loss stops meanwhile refuses the post instead of being used
// after it was freed.
#ifndef CKORVANEUCCLIENTSDOVRELCINTEGRATION_H
#define CKORVANEUCCLIENTSDOVRELCINTEGRATION_H

#include "DovrelConnection.h"
#include "DovrelSettingsDispatcher.h"
#include "SendQueue.h"

#include <DovrelCommunication.h>

#include <memory>
#include <mutex>
#include <string>

namespace KorvaneUCClientsVC {
class DovrelCMessage;
}

// The receive stream's observer: every block goes to
// OnRecvStreamMessageReceived; state changes are not used.
class ReceiverObserver : public DovrelCommunication::IStreamObserver {
public:
    void OnStreamStateChange(DovrelCommunication::IStream*, bool) override {}
    void OnStreamData(DovrelCommunication::IStream*, const void* data, unsigned length) override {
        OnRecvStreamMessageReceived(data, length);
    }
    virtual void OnRecvStreamMessageReceived(const void* data, unsigned length) = 0;
};

// The send stream's observer: every availability change goes to
// OnSendStreamStateChange; blocks are not used.
class SenderObserver : public DovrelCommunication::IStreamObserver {
public:
    void OnStreamStateChange(DovrelCommunication::IStream*, bool available) override {
        OnSendStreamStateChange(available);
    }
    void OnStreamData(DovrelCommunication::IStream*, const void*, unsigned) override {}
    virtual void OnSendStreamStateChange(bool available) = 0;
};

class CKorvaneUcClientsDovrelCIntegration : public ReceiverObserver, public SenderObserver {
public:
    // Every value the object keeps, as one copy.
    struct KeptValues {
        std::string address;     // TFTP address
        std::string deviceName;  // selected phone device
        std::string certificate; // certificate data (bytes)
        std::string srtpString;
        std::string srtpKey;
        std::string healthStatus;
        std::string mediaStartOption;
        std::string logLevel;
        std::string locale; // "en_US", or the client's own text
        std::string clientName;
        std::string clientVersion;
        unsigned short storedLcid = 0; // the last locale identifier, 0 = none
        std::string authDeviceName;    // an authentication report not yet handed on
        std::string authTftpAddress;
        std::string ringtone;
        std::string dndState;
    };

    // Makes the device selector shortcut when it is missing (a failure is a
    // warning), then opens and subscribes the send stream "DovrelcLibQ"
    // (when it is available at once, the dispatcher start and the replays
    // run here),
    // then the receive stream "DovrelQ". A stream that cannot be opened is
    // logged and clears bothStreamsObtained().
    CKorvaneUcClientsDovrelCIntegration();
    // Ends the waits for room (a callback that waits fails its send), gives
    // back the receive stream (waiting for its running callback), ends the
    // send stream's callbacks, sends what is queued (SendQueue::stop) and
    // gives back the send stream, then stops the dispatcher.
    ~CKorvaneUcClientsDovrelCIntegration() override;
    CKorvaneUcClientsDovrelCIntegration(const CKorvaneUcClientsDovrelCIntegration&) = delete;
    CKorvaneUcClientsDovrelCIntegration&
    operator=(const CKorvaneUcClientsDovrelCIntegration&) = delete;

    // The property handlers: each keeps its value as its table says and
    // sends it. 0, or 87 for an empty address or device name (the kept one
    // is sent again) and an unknown log level.
    int _onAddressPropertyChanged(std::string address);
    int _onSelectedPhoneDevicePropertyChanged(std::string deviceName);
    int _onHealthStatusPropertyChanged(std::string status);
    int _onMediaStartOptionPropertyChanged(std::string option);
    int _onLogLevelPropertyChanged(std::string level); // "DEBUG", "INFO" or "ERROR"
    int _onLocalePropertyChanged(std::string locale);
    // A Windows language identifier: always stored; with a dispatcher also
    // sent to the settings agent, and the locale text "ll_CC" built from it
    // is kept and sent.
    int _onCurrentLocalePropertyChanged(unsigned short lcid);
    int _onUcClientStartUp(std::string name, std::string version);
    // 0 when handed to the dispatcher; 6 when stored for the next one (no
    // dispatcher, or it took no message).
    int _onUserAuthenticationStatusChanged(std::string deviceName, std::string tftpAddress);
    int _onVolumeChanged(int level);
    int _triggerTestAudioSound();
    int _onSrtpRetrievedEvent(std::string srtpString, std::string srtpKey);
    int _onCertificateEvent(std::string data);
    int _onRingtoneChangeEvent(std::string text);
    int _onMuteRingtonesEvent(std::string text);
    int _onDNDStateChangedEvent(std::string text);
    // WM_SHOW_DEVICE_LIST with `pid` unchanged when a dispatcher runs; 0.
    int _triggerDovrelSettingsDeviceMenu(int pid);

    // The replay: every kept value the thin client needs, in a fixed order.
    void sendCachedSettingsToDovrel();

    // Whether the send stream is available now; false without one.
    bool isSendStreamAvailable() const;
    // False when a stream could not be opened.
    bool bothStreamsObtained() const { return bothStreamsObtained_; }
    DovrelConnection& connection() { return connection_; }
    KeptValues kept() const;

    void OnSendStreamStateChange(bool available) override;
    // One block from the thin client (its requests and status): see
    // ReceivedMessage.h for what each asks.
    void OnRecvStreamMessageReceived(const void* data, unsigned length) override;

    // Logs the start of ShutdownDovrelC, which then deletes the object.
    void _ShutdownDovrelC();

private:
    // "HEX DATA: " and the block's first 128 bytes, at debug level.
    static void LogBinaryData(const void* data, unsigned length);
    // Encodes `message` and queues it for the send queue's thread, waiting
    // for room while the queue is full until the send order's deadline;
    // logs the failure without a send stream or when the queue stayed full.
    // Called with sendOrder_ held.
    void sendMessage(const KorvaneUCClientsVC::DovrelCMessage& message);
    // Sends CONFIGURATION {type, value}.
    void sendConfiguration(int type, const std::string& value);
    // Keeps `value` in `member`, then sends `message`, in one step of the
    // send order.
    void keepAndSend(std::string KeptValues::*member, const std::string& value,
                     const KorvaneUCClientsVC::DovrelCMessage& message);
    // The address and device name handlers: a non-empty value is kept and
    // sent; an empty one sends the kept value again, if any, and is 87.
    int keepOrResend(std::string KeptValues::*member, int type, const std::string& value,
                     const char* received, const char* empty);
    void sendLocaleToDovrel();
    void sendUcClientInfoToDovrel();
    void sendCredentialsToDovrel();
    void createNewDovrelSettingsDispatcher();
    void sendCachedSettingsToDispatcher();
    std::shared_ptr<DovrelSettingsDispatcher> dispatcher() const;

    SendOrder sendOrder_;
    mutable std::mutex mutex_;
    KeptValues kept_;
    std::shared_ptr<DovrelSettingsDispatcher> dispatcher_;
    std::mutex dispatcherCreation_; // one dispatcher per availability
    DovrelConnection connection_;
    // The send stream keeps the name its failure line gives it ("...
    // m_pDovrelcLibQ_ is NULL"), so a reader of the log finds it.
    DovrelCommunication::IStream* m_pDovrelcLibQ_ = nullptr;
    DovrelCommunication::IStream* dovrelQ_ = nullptr; // the receive stream
    std::unique_ptr<SendQueue> sendQueue_; // with the send stream
    bool bothStreamsObtained_ = true;
};

#endif // CKORVANEUCCLIENTSDOVRELCINTEGRATION_H
