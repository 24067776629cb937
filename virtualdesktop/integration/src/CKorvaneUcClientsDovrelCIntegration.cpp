// CKorvaneUcClientsDovrelCIntegration.cpp - the kept client state, its
// sends to the thin client and the settings dispatcher's life.
#include "CKorvaneUcClientsDovrelCIntegration.h"

#include "DevicePickerShortcut.h"
#include "DovrelCMessage.pb.h"
#include "PellumWindow.h"
#include "ReceivedMessage.h"

#include <windows.h>

#include "IntegrationLog.h"

#include <vector>

namespace vc = KorvaneUCClientsVC;

namespace {

// Name of the stream the constructor opens with side 0, so the desktop sends on it; every message
// built in this file leaves through it.
const char kSendStream[] = "DovrelcLibQ";
// Name of the stream opened with side 1: the blocks the thin client sends on it arrive in
// OnRecvStreamMessageReceived.
const char kReceiveStream[] = "DovrelQ";

// A name of the platform's for `lcid` (an ISO field of GetLocaleInfoA);
// empty when it has none.
std::string localeName(unsigned short lcid, LCTYPE field) {
    char name[85];
    // GetLocaleInfoA returns 0 when the identifier or field is unknown or the name does not fit
    // the buffer, so any of these gives an empty name; the callers treat empty as "stop here".
    if (GetLocaleInfoA(MAKELCID(lcid, SORT_DEFAULT), field, name, sizeof name) <= 0)
        return std::string();
    return name;
}

// CONFIGURATION {type, value}.
vc::DovrelCMessage configurationMessage(int type, const std::string& value) {
    // The int type is cast to ConfigurationType unchecked, so callers pass only vc:: configuration
    // constants.
    vc::DovrelCMessage message;
    message.set_type(vc::CONFIGURATION);
    message.mutable_configuration()->set_type(static_cast<vc::ConfigurationType>(type));
    message.mutable_configuration()->set_value(value);
    return message;
}

} // namespace

CKorvaneUcClientsDovrelCIntegration::CKorvaneUcClientsDovrelCIntegration() {
    LOG4CXX_DEBUG(integrationLogger(), "+++++++++++++++++++++++++++++++++++++++++++++");
    LOG4CXX_INFO(integrationLogger(), "Logging Started.");
    LOG4CXX_INFO(integrationLogger(), "$Rev$");
    // Checks that the protobuf headers this library was compiled with match the runtime it is
    // linked to, before any message is built.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // A missing shortcut only warns: the streams are still opened and the object is usable.
    if (dovrel::createDevicePickerShortcut() != 0)
        LOG4CXX_WARN(integrationLogger(), "Unable to create device picker shortcut.");
    LOG4CXX_INFO(integrationLogger(), "Connecting to Dovrel");

    // Side 0, media engine 0, flags 1. The pointer is nulled again on failure so the checks below
    // and the destructor see exactly "no send stream".
    if (CreateStream(&m_pDovrelcLibQ_, kSendStream, 0, 0, 1) != 0) {
        m_pDovrelcLibQ_ = nullptr;
    } else if (!(sendQueue_ = SendQueue::start(m_pDovrelcLibQ_))) {
        ReleaseStream(m_pDovrelcLibQ_); // no thread to send on it
        m_pDovrelcLibQ_ = nullptr;
    }
    if (!m_pDovrelcLibQ_) {
        LOG4CXX_ERROR(integrationLogger(), "Failed to obtain stream: " << kSendStream);
        // Cleared here or below when the receive stream fails; the constructor never sets it to
        // true.
        bothStreamsObtained_ = false;
        LOG4CXX_ERROR(integrationLogger(), "Failed to subscribe SenderObserver");
    } else {
        // Subscribing reports nothing, so the current state is asked for after subscribing. If the
        // stream connects in between, OnSendStreamStateChange(true) may run twice: the cached
        // settings are then sent twice, but only one dispatcher is made.
        m_pDovrelcLibQ_->subscribe(static_cast<SenderObserver*>(this));
        if (m_pDovrelcLibQ_->isAvailable())
            OnSendStreamStateChange(true);
    }
    // Opened whether or not the send stream was obtained; a failure here leaves the send side
    // working.
    if (CreateStream(&dovrelQ_, kReceiveStream, 1, 0, 1) != 0) {
        dovrelQ_ = nullptr;
        LOG4CXX_ERROR(integrationLogger(), "Failed to obtain stream: " << kReceiveStream);
        bothStreamsObtained_ = false;
        LOG4CXX_ERROR(integrationLogger(), "Failed to subscribe ReceiverObserver");
    } else {
        dovrelQ_->subscribe(static_cast<ReceiverObserver*>(this));
    }
}

CKorvaneUcClientsDovrelCIntegration::~CKorvaneUcClientsDovrelCIntegration() {
    LOG4CXX_INFO(integrationLogger(), "Destructor called.");
    LOG4CXX_INFO(integrationLogger(), "Close Dovrel streams");
    // A callback waiting for room would hold up the streams' release below.
    if (sendQueue_)
        sendQueue_->endWaits();
    // The receive stream first: its callbacks answer the thin client, so
    // they queue sends. Once it is given back none runs any more.
    if (dovrelQ_) {
        // Unsubscribe waits until no receive callback runs, so none can reach this object while it
        // is being torn down.
        dovrelQ_->unsubscribe(static_cast<ReceiverObserver*>(this));
        ReleaseStream(dovrelQ_);
        dovrelQ_ = nullptr;
    }
    // Then the send stream's callbacks, which queue the replay; then the
    // queue's thread, the last user of the send stream.
    if (m_pDovrelcLibQ_) {
        m_pDovrelcLibQ_->unsubscribe(static_cast<SenderObserver*>(this));
        // Safe to dereference: the constructor keeps the send stream only when the queue started.
        // Stopping it before ReleaseStream means the queue thread no longer uses the stream when
        // it goes.
        sendQueue_->stop();
        ReleaseStream(m_pDovrelcLibQ_);
        m_pDovrelcLibQ_ = nullptr;
    }
    sendQueue_.reset();
    std::shared_ptr<DovrelSettingsDispatcher> last;
    {
        std::lock_guard lock(mutex_);
        // The dispatcher is taken out under mutex_ and stopped after the lock is dropped, so
        // stop() never runs while mutex_ is held.
        last = std::move(dispatcher_);
    }
    if (last)
        last->stop();
    LOG4CXX_INFO(integrationLogger(), "Logging Stopped.");
}

// ---- Sending ----------------------------------------------------------------

void CKorvaneUcClientsDovrelCIntegration::sendMessage(const vc::DovrelCMessage& message) {
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
    // come first and the message must not change in between.
    const size_t size = message.ByteSizeLong();
    std::vector<unsigned char> bytes(size);
    message.SerializeWithCachedSizesToArray(bytes.data());
    if (!m_pDovrelcLibQ_) {
        LOG4CXX_ERROR(
            integrationLogger(),
            "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: m_pDovrelcLibQ_ is NULL");
        return;
    }
    // Sent on the queue's thread, which logs the send and its failure.
    std::string kind = vc::DovrelCMessageType_Name(message.type());
    if (message.has_configuration())
        kind += " " + vc::ConfigurationType_Name(message.configuration().type());
    // push gets the deadline from sendOrder_; a false result means the block was not queued and is
    // dropped, and is logged as a full queue.
    if (!sendQueue_->push({std::move(bytes), std::move(kind)}, sendOrder_.deadline()))
        LOG4CXX_ERROR(integrationLogger(),
                      "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: send queue full");
}

void CKorvaneUcClientsDovrelCIntegration::sendConfiguration(int type, const std::string& value) {
    sendMessage(configurationMessage(type, value));
}

void CKorvaneUcClientsDovrelCIntegration::keepAndSend(std::string KeptValues::*member,
                                                      const std::string& value,
                                                      const vc::DovrelCMessage& message) {
    // Holding sendOrder_ across the store and the send keeps the kept value and the order of sends
    // in step. Callers such as keepOrResend already hold it, so it is taken again by the same
    // thread here. mutex_ covers only the store, never the send.
    std::lock_guard order(sendOrder_);
    {
        std::lock_guard lock(mutex_);
        kept_.*member = value;
    }
    sendMessage(message);
}

CKorvaneUcClientsDovrelCIntegration::KeptValues CKorvaneUcClientsDovrelCIntegration::kept() const {
    // Returns a copy, so callers read the values without holding mutex_ while they send.
    std::lock_guard lock(mutex_);
    return kept_;
}

std::shared_ptr<DovrelSettingsDispatcher> CKorvaneUcClientsDovrelCIntegration::dispatcher() const {
    // The shared_ptr copy keeps the dispatcher alive for the caller even if
    // OnSendStreamStateChange(false) drops it meanwhile.
    std::lock_guard lock(mutex_);
    return dispatcher_;
}

bool CKorvaneUcClientsDovrelCIntegration::isSendStreamAvailable() const {
    // Both calls may run on any thread; a missing send stream counts as unavailable.
    return m_pDovrelcLibQ_ && m_pDovrelcLibQ_->isAvailable();
}

// ---- Property handlers ------------------------------------------------------

int CKorvaneUcClientsDovrelCIntegration::keepOrResend(std::string KeptValues::*member, int type,
                                                      const std::string& value,
                                                      const char* received, const char* empty) {
    std::lock_guard order(sendOrder_);
    // An empty value means "send what you have": the kept value, if any, goes out again and the
    // result is still ERROR_INVALID_PARAMETER (87); nothing is kept. With nothing kept, nothing is
    // sent.
    if (value.empty()) {
        LOG4CXX_WARN(integrationLogger(), empty);
        const std::string stored = kept().*member;
        if (!stored.empty()) {
            LOG4CXX_DEBUG(integrationLogger(), "Resending existing information.");
            sendConfiguration(type, stored);
        }
        return ERROR_INVALID_PARAMETER;
    }
    LOG4CXX_INFO(integrationLogger(), received << value);
    keepAndSend(member, value, configurationMessage(type, value));
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onAddressPropertyChanged(std::string address) {
    // The address travels as configuration type TARNEL; the thin client's address request reaches
    // here with an empty string.
    return keepOrResend(&KeptValues::address, vc::TARNEL, address,
                        "New address: ", "The address has no length, checking for a stored value.");
}

int CKorvaneUcClientsDovrelCIntegration::_onSelectedPhoneDevicePropertyChanged(
    std::string deviceName) {
    return keepOrResend(
        &KeptValues::deviceName, vc::DEVICENAME, deviceName,
        "Device name received: ", "The device name has no length, checking for a stored value.");
}

int CKorvaneUcClientsDovrelCIntegration::_onHealthStatusPropertyChanged(std::string status) {
    // No empty check: an empty status is kept and sent like any other.
    LOG4CXX_INFO(integrationLogger(), "Health update:");
    LOG4CXX_INFO(integrationLogger(), status);
    keepAndSend(&KeptValues::healthStatus, status, configurationMessage(vc::STATUS, status));
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onMediaStartOptionPropertyChanged(std::string option) {
    LOG4CXX_INFO(integrationLogger(), "MediaStartOption update:");
    LOG4CXX_INFO(integrationLogger(), option);
    keepAndSend(&KeptValues::mediaStartOption, option,
                configurationMessage(vc::MEDIATYPEPREF, option));
    return 0;
}

// Each entry pairs the exact, case-sensitive text with the logger level and a log line. "debug"
// matches none, so the function returns 87 and keeps, sets and sends nothing.
int CKorvaneUcClientsDovrelCIntegration::_onLogLevelPropertyChanged(std::string level) {
    static const struct {
        const char* text;
        log4cxx::LevelPtr (*level)();
        const char* line;
    } kLevels[] = {
        {"DEBUG", &log4cxx::Level::getDebug, "LogLevel update: VERBOSE / DEBUG"},
        {"INFO", &log4cxx::Level::getInfo, "LogLevel update: DEFAULT / INFO"},
        {"ERROR", &log4cxx::Level::getError, "LogLevel update: REDUCED / ERROR"},
    };
    std::lock_guard order(sendOrder_);
    for (const auto& known : kLevels) {
        if (level != known.text)
            continue;
        // The level is set before the INFO line is logged, so after "ERROR" that line itself is
        // filtered out, while "DEBUG" and "INFO" show it.
        integrationLogger()->setLevel(known.level());
        {
            std::lock_guard lock(mutex_);
            kept_.logLevel = level;
        }
        LOG4CXX_INFO(integrationLogger(), known.line);
        sendConfiguration(vc::LOGLEVEL, level);
        return 0;
    }
    LOG4CXX_INFO(integrationLogger(), "Unknown log level " << level);
    LOG4CXX_INFO(integrationLogger(), "Doing nothing with the unknown log level");
    return ERROR_INVALID_PARAMETER;
}

int CKorvaneUcClientsDovrelCIntegration::_onLocalePropertyChanged(std::string locale) {
    std::lock_guard order(sendOrder_);
    {
        std::lock_guard lock(mutex_);
        // The kept locale is replaced even when empty; sendLocaleToDovrel then sends nothing, so
        // an empty locale clears the value without telling the thin client.
        kept_.locale = std::move(locale);
    }
    sendLocaleToDovrel();
    return 0;
}

// Only the low 16 bits arrive. Without a dispatcher the identifier is just stored for the replay
// and no locale is derived, so nothing is sent.
int CKorvaneUcClientsDovrelCIntegration::_onCurrentLocalePropertyChanged(unsigned short lcid) {
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "New locale value " << lcid << " received.");
    std::shared_ptr<DovrelSettingsDispatcher> dispatcher;
    {
        // Stored also while a dispatcher runs: the next one gets the current
        // identifier.
        std::lock_guard lock(mutex_);
        kept_.storedLcid = lcid;
        dispatcher = dispatcher_;
    }
    if (!dispatcher)
        return 0;
    dispatcher->SendMsgToDispatcher(WM_LOCALE, lcid, nullptr);

    // Derived step by step: for 1033 the language "en" is kept first, then "en_US" once the
    // country "US" is found, and only the full form is sent. With no country the kept locale stays
    // language-only and is not sent.
    const std::string language = localeName(lcid, LOCALE_SISO639LANGNAME);
    if (language.empty())
        return 0;
    LOG4CXX_DEBUG(integrationLogger(), "Language code: " << language << ".");
    {
        std::lock_guard lock(mutex_);
        kept_.locale = language;
    }
    const std::string country = localeName(lcid, LOCALE_SISO3166CTRYNAME);
    if (country.empty())
        return 0;
    LOG4CXX_DEBUG(integrationLogger(), "Country code: " << country << ".");
    const std::string locale = language + "_" + country;
    {
        std::lock_guard lock(mutex_);
        kept_.locale = locale;
    }
    LOG4CXX_DEBUG(integrationLogger(),
                  "Full localisation string is: " << locale << ", sending to Dovrel...");
    sendLocaleToDovrel();
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onUcClientStartUp(std::string name, std::string version) {
    std::lock_guard order(sendOrder_);
    {
        std::lock_guard lock(mutex_);
        // Kept even when empty; sendUcClientInfoToDovrel sends only when the name is non-empty.
        kept_.clientName = std::move(name);
        kept_.clientVersion = std::move(version);
    }
    sendUcClientInfoToDovrel();
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onUserAuthenticationStatusChanged(
    std::string deviceName, std::string tftpAddress) {
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "onUserAuthenticationStatusChanged  -  device name: "
                                          << deviceName << " tftp address:" << tftpAddress);
    std::shared_ptr<DovrelSettingsDispatcher> dispatcher;
    {
        std::lock_guard lock(mutex_);
        // Any pair kept earlier is dropped first, so at most one pair, the latest, waits for a
        // dispatcher.
        kept_.authDeviceName.clear();
        kept_.authTftpAddress.clear();
        dispatcher = dispatcher_;
    }
    // When the dispatcher takes the pair, nothing is kept and the result is 0.
    if (dispatcher && dispatcher->onUserAuthenticationStatusChanged(deviceName, tftpAddress))
        return 0;
    // No dispatcher, or it took nothing (ending, or its queue full): the next
    // dispatcher gets the pair.
    std::lock_guard lock(mutex_);
    kept_.authDeviceName = std::move(deviceName);
    kept_.authTftpAddress = std::move(tftpAddress);
    // The kept pair is replayed by sendCachedSettingsToDispatcher when a dispatcher appears, but
    // only if the address is non-empty.
    return ERROR_INVALID_HANDLE;
}

int CKorvaneUcClientsDovrelCIntegration::_onVolumeChanged(int level) {
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "VolumeChanged: " << level);
    // The volume is not kept, so it is never replayed when the stream reconnects.
    vc::DovrelCMessage message;
    message.set_type(vc::CONFIGURATION);
    vc::Configuration* configuration = message.mutable_configuration();
    configuration->set_type(vc::VOLUME);
    configuration->mutable_volume()->set_volumetype(vc::CALL);
    configuration->mutable_volume()->set_volumelevel(level);
    sendMessage(message);
    LOG4CXX_INFO(integrationLogger(), "VolumeChanged: message sent");
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_triggerTestAudioSound() {
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "Trigger Test Audio Sound.");
    vc::DovrelCMessage message;
    message.set_type(vc::TEST_AUDIO);
    sendMessage(message);
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onSrtpRetrievedEvent(std::string srtpString,
                                                               std::string srtpKey) {
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "Sending SRTP Certs over the channel");
    vc::DovrelCMessage message;
    // Message type SRTP_STRING with a configuration of type SRTP. Both texts are kept, and the
    // replay sends them only when both are non-empty.
    message.set_type(vc::SRTP_STRING);
    message.mutable_configuration()->set_type(vc::SRTP);
    message.mutable_srtpstatus()->set_srtpstring(srtpString);
    message.mutable_srtpstatus()->set_srtpkey(srtpKey);
    {
        std::lock_guard lock(mutex_);
        kept_.srtpString = std::move(srtpString);
        kept_.srtpKey = std::move(srtpKey);
    }
    sendMessage(message);
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onCertificateEvent(std::string data) {
    // Kept so that sendCachedSettingsToDovrel can send it again after a reconnect or a Started
    // request.
    keepAndSend(&KeptValues::certificate, data,
                configurationMessage(vc::CERTIFICATEFILESRESPONSE, data));
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onRingtoneChangeEvent(std::string text) {
    LOG4CXX_ERROR(integrationLogger(), "_onRingtoneChangeEvent()");
    vc::DovrelCMessage message;
    message.set_type(vc::CHANGE_RINGTONE);
    message.set_personalringtone(text);
    // The ringtone is kept, but sendCachedSettingsToDovrel does not replay it.
    keepAndSend(&KeptValues::ringtone, text, message);
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onMuteRingtonesEvent(std::string text) {
    std::lock_guard order(sendOrder_);
    LOG4CXX_ERROR(integrationLogger(), "_onMuteRingtonesEvent()");
    vc::DovrelCMessage message;
    message.set_type(vc::MUTE_RINGTONES);
    // Not kept: a mute state is sent once and lost if the thin client is not connected.
    message.set_muteringtones(std::move(text));
    sendMessage(message);
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_onDNDStateChangedEvent(std::string text) {
    LOG4CXX_ERROR(integrationLogger(), "_onDNDStateChangedEvent()");
    vc::DovrelCMessage message;
    message.set_type(vc::DNDSTATE_CHANGED);
    message.set_dndstate(text);
    // Kept like the ringtone and, like it, not part of the replay.
    keepAndSend(&KeptValues::dndState, text, message);
    return 0;
}

int CKorvaneUcClientsDovrelCIntegration::_triggerDovrelSettingsDeviceMenu(int pid) {
    // Without a dispatcher nothing happens and the result is still 0.
    if (std::shared_ptr<DovrelSettingsDispatcher> d = dispatcher())
        d->SendMsgToDispatcher(WM_SHOW_DEVICE_LIST, static_cast<WPARAM>(pid), nullptr);
    return 0;
}

// ---- Replays ----------------------------------------------------------------

void CKorvaneUcClientsDovrelCIntegration::sendLocaleToDovrel() {
    // Read under mutex_ through kept(); an empty locale is only logged, never sent.
    const std::string locale = kept().locale;
    if (locale.empty()) {
        LOG4CXX_WARN(integrationLogger(), "Missing locale information. Not sending.");
        return;
    }
    sendConfiguration(vc::LOCALE, locale);
}

void CKorvaneUcClientsDovrelCIntegration::sendUcClientInfoToDovrel() {
    std::string name, version;
    {
        std::lock_guard lock(mutex_);
        name = kept_.clientName;
        version = kept_.clientVersion;
    }
    // The version alone is not enough: with an empty name nothing is sent, even if a version is
    // kept.
    if (name.empty()) {
        LOG4CXX_WARN(integrationLogger(), "Missing UC Client name and verson. Not sending.");
        return;
    }
    vc::DovrelCMessage message;
    message.set_type(vc::UC_CLIENT_STARTUP);
    message.mutable_ucclientstartup()->set_ucclientname(name);
    message.mutable_ucclientstartup()->set_version(version);
    sendMessage(message);
}

// Called in every replay; it only logs.
void CKorvaneUcClientsDovrelCIntegration::sendCredentialsToDovrel() {
    // The library keeps no credentials.
    LOG4CXX_WARN(integrationLogger(), "Missing credentials. Not sending.");
}

void CKorvaneUcClientsDovrelCIntegration::sendCachedSettingsToDovrel() {
    // Holding sendOrder_ for the whole replay keeps property changes from other threads from
    // interleaving with it. Each value goes back through its handler, so it is kept again and
    // logged as new. Empty values are skipped, which avoids the resend-and-87 path in
    // keepOrResend.
    std::lock_guard order(sendOrder_);
    LOG4CXX_INFO(integrationLogger(), "Sending Cached Info ");
    const KeptValues k = kept();
    if (!k.address.empty())
        _onAddressPropertyChanged(k.address);
    if (!k.deviceName.empty())
        _onSelectedPhoneDevicePropertyChanged(k.deviceName);
    if (!k.certificate.empty())
        _onCertificateEvent(k.certificate);
    if (!k.srtpString.empty() && !k.srtpKey.empty())
        _onSrtpRetrievedEvent(k.srtpString, k.srtpKey);
    if (!k.logLevel.empty())
        _onLogLevelPropertyChanged(k.logLevel);
    // Called without a check: sendLocaleToDovrel itself skips an empty locale.
    sendLocaleToDovrel();
    if (!k.mediaStartOption.empty())
        _onMediaStartOptionPropertyChanged(k.mediaStartOption);
    sendUcClientInfoToDovrel();
    sendCredentialsToDovrel();
}

void CKorvaneUcClientsDovrelCIntegration::sendCachedSettingsToDispatcher() {
    std::lock_guard order(sendOrder_);
    // A zero identifier means none was received. The locale path runs first, then the held
    // authentication pair; both need the dispatcher created just before.
    const KeptValues k = kept();
    if (k.storedLcid != 0)
        _onCurrentLocalePropertyChanged(k.storedLcid);
    if (!k.authTftpAddress.empty())
        _onUserAuthenticationStatusChanged(k.authDeviceName, k.authTftpAddress);
}

// ---- The send stream's availability -----------------------------------------

void CKorvaneUcClientsDovrelCIntegration::createNewDovrelSettingsDispatcher() {
    // dispatcherCreation_ makes the check and the creation one step, so concurrent calls make at
    // most one dispatcher; mutex_ is held only for the assignment.
    std::lock_guard creation(dispatcherCreation_);
    if (dispatcher())
        return;
    auto made = std::make_shared<DovrelSettingsDispatcher>();
    std::lock_guard lock(mutex_);
    dispatcher_ = std::move(made);
}

void CKorvaneUcClientsDovrelCIntegration::OnSendStreamStateChange(bool available) {
    // The dispatcher is created before both replays, because the dispatcher replay hands its
    // values to that dispatcher and does nothing without one.
    if (available) {
        LOG4CXX_INFO(integrationLogger(), "PUSH Queue is ready for transmitting to TC");
        createNewDovrelSettingsDispatcher();
        sendCachedSettingsToDovrel();
        sendCachedSettingsToDispatcher();
    } else {
        LOG4CXX_INFO(integrationLogger(), "PUSH Queue is no longer available");
        std::shared_ptr<DovrelSettingsDispatcher> gone;
        {
            // Both locks are held, so a creation cannot run between taking the dispatcher out and
            // clearing it; stop() runs after they are released.
            std::lock_guard creation(dispatcherCreation_);
            std::lock_guard lock(mutex_);
            gone = std::move(dispatcher_);
        }
        if (gone)
            gone->stop(); // freed with its last reference
    }
    // Observers hear of the change last, after the replays or the dispatcher's stop.
    connection_.notifyObserversCommunicationStreamAvailabilityChange(available);
}

// ---- Blocks from the thin client ---------------------------------------------

void CKorvaneUcClientsDovrelCIntegration::LogBinaryData(const void* data, unsigned length) {
    // The dump, one number per byte and at most 128, is built only when DEBUG is enabled, so
    // ordinary logging never pays for it.
    if (integrationLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(integrationLogger(), "HEX DATA: " << dovrel::hexDump(data, length));
}

void CKorvaneUcClientsDovrelCIntegration::OnRecvStreamMessageReceived(const void* data,
                                                                      unsigned length) {
    using Kind = dovrel::ReceivedRequest::Kind;
    // readReceivedBlock sorts every block into one Kind, whatever its bytes; each Kind is handled
    // below and none answers with an error.
    const dovrel::ReceivedRequest request = dovrel::readReceivedBlock(data, length);
    switch (request.kind) {
    case Kind::NotInitialized:
        LOG4CXX_WARN(integrationLogger(), "Message is not initialized.");
        LogBinaryData(data, length);
        break;
    case Kind::WithoutType:
        LOG4CXX_WARN(integrationLogger(),
                     "Message initialized, but there is something else wrong with it.");
        LogBinaryData(data, length);
        break;
    case Kind::Log:
        LOG4CXX_INFO(integrationLogger(), request.text);
        break;
    case Kind::Ignored:
        break;
    case Kind::MissingConfiguration:
        LOG4CXX_WARN(integrationLogger(), "The message is missing the configuration field.");
        break;
    case Kind::ConfigurationWithoutType:
        LOG4CXX_WARN(integrationLogger(), "The message configuration does not have a type.");
        break;
    case Kind::UnknownMessageType:
        LOG4CXX_WARN(integrationLogger(), "Unknown message type received.");
        break;
    case Kind::UnknownConfigurationType:
        LOG4CXX_WARN(integrationLogger(), "Unknown configuration type received.");
        break;
    case Kind::AddressRequest:
        LOG4CXX_INFO(integrationLogger(), "Received a request for the TFTP address.");
        // An empty value makes keepOrResend send the kept address again; its 87 result is dropped
        // here.
        _onAddressPropertyChanged(std::string());
        break;
    case Kind::DeviceNameRequest:
        LOG4CXX_INFO(integrationLogger(), "Received a request for the device name.");
        // The same resend path for the kept device name.
        _onSelectedPhoneDevicePropertyChanged(std::string());
        break;
    case Kind::CertificatesRequest:
        LOG4CXX_INFO(integrationLogger(), "Received a request for the certificate files.");
        connection_.notifyCertificatesRequired();
        break;
    case Kind::Started:
        // Replays only what goes to the thin client; the dispatcher's values are not sent again
        // here.
        sendCachedSettingsToDovrel();
        break;
    case Kind::MakeCall:
        LOG4CXX_INFO(integrationLogger(), "Received MakeCall Event");
        // Handled locally: nothing is sent to the thin client and no observer is called.
        dovrel::raisePellumWindow();
        break;
    case Kind::SrtpRequest:
        LOG4CXX_INFO(integrationLogger(), "Received SRTP info request");
        connection_.notifyOnSrtpInfoRequired();
        break;
    case Kind::LscRequest:
        LOG4CXX_INFO(integrationLogger(),
                     "Received LSC Certificate Required request - Device has no LSC");
        connection_.notifyOnLSCRequired();
        break;
    case Kind::TarnelStatus:
        LOG4CXX_INFO(integrationLogger(), "Tarnel Status: Devicename="
                                              << request.deviceName
                                              << "; state=" << (request.connected ? 1 : 0)
                                              << "; DN=" << request.directoryNumber);
        // Observers are called on the receive stream's delivery thread, one call at a time.
        connection_.notifyObserversTarnelStatusUpdated(request.connected, request.deviceName,
                                                       request.directoryNumber);
        break;
    }
}

void CKorvaneUcClientsDovrelCIntegration::_ShutdownDovrelC() {
    // Only logs: the streams, the queue and the dispatcher are ended in the destructor.
    LOG4CXX_DEBUG(integrationLogger(), "CKorvaneUcClientsDovrelCIntegration::_ShutdownDovrelC()");
}
