// ConfigStore.cpp - the protected settings file and the sends on the
// settings stream.
#include "ConfigStore.h"

#include "AgentLog.h"
#include "AgentText.h"

#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <stdio.h>

#include <cerrno>
#include <climits>
#include <vector>

using dovrelsettings::agentLogger;
using dovrelsettings::ansiToWide;

namespace {

// A settings file this size or larger is not read.
constexpr long kMaxSettingsFileSize = 1048576;
// The roaming settings folder is expanded into this many characters.
constexpr DWORD kRoamingPathSize = 16384;

// The file name is appended directly to the roaming folder, which keeps its trailing separator.
const char kSettingsFileName[] = "dovrel_settings.cfg";
const char kRoamingFolder[] = "%APPDATA%\\Korvane\\Unified Communications\\Virtualisation\\";

// The string's bytes are zeroed in place with SecureZeroMemory, and its length stays the same.
void wipe(std::string& secret) {
    if (!secret.empty())
        SecureZeroMemory(&secret[0], secret.size());
}

// The password of a message about to be freed, wiped first.
void wipePassword(DovsMessage& message) {
    if (message.has_emcredentials())
        wipe(*message.mutable_emcredentials()->mutable_password());
}

// A number in lower-case hexadecimal without a prefix. Formatted apart from
// the log line: a manipulator would stay on the logger's stream for the
// thread's later lines.
std::string hexText(DWORD value) {
    // Eight hex digits cover any 32-bit value, plus one byte for the terminator: 0x80090005 prints
    // as "80090005".
    char text[9];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
    return text;
}

} // namespace

ConfigStore::ConfigStore(DovrelCommunication::IStream* stream) : stream_(stream) {
    LOG4CXX_TRACE(agentLogger(), "ConfigStore::ConfigStore( ... )");
    // The mutex is unnamed, so it serves only this process. A failure to create it is logged, and
    // construction goes on.
    storeMutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    if (!storeMutex_)
        LOG4CXX_ERROR(agentLogger(), "Could not create mutex!");
    // If the roaming path cannot be expanded it is empty, and the path becomes the bare file name,
    // relative to the current directory.
    settingsFilePath_ = GetRoamingConfigPath() + kSettingsFileName;
    LOG4CXX_DEBUG(agentLogger(), "Data store: " << settingsFilePath_);

    // The load runs under the store mutex, like every other access to storedSettings_.
    lock();
    loadSettingsFile();
    unlock();

    // Subscribing first and then checking means a stream that is already up gets its start right
    // away.
    stream_->subscribe(this);
    if (stream_->isAvailable())
        OnStreamStateChange(stream_, true);
}

ConfigStore::~ConfigStore() {
    // The observer is unsubscribed before the mutex is closed, since a running OnStreamStateChange
    // still takes that mutex.
    stream_->unsubscribe(this);
    if (storeMutex_)
        CloseHandle(storeMutex_);
}

void ConfigStore::loadSettingsFile() {
    FILE* file = nullptr;
    if (fopen_s(&file, settingsFilePath_.c_str(), "rb") != 0 || !file) {
        LOG4CXX_INFO(agentLogger(), "No stored configuration");
        return;
    }
    // The size is measured by seeking to the end. A failed seek or tell leaves -1, which is turned
    // away along with the too-large case, both without a log line.
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || size >= kMaxSettingsFileSize || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return;
    }
    std::vector<BYTE> sealed(static_cast<size_t>(size));
    // An empty file counts as a read failure and is logged as one.
    if (size == 0 || fread(sealed.data(), 1, sealed.size(), file) != sealed.size()) {
        LOG4CXX_ERROR(agentLogger(), "Unable to read configuration file");
    } else {
        DWORD error = 0;
        if (!readSettingsFileContent(sealed.data(), sealed.size(), storedSettings_, error))
            LOG4CXX_ERROR(agentLogger(),
                          "Decrypting configuration data has failed: " << hexText(error));
    }
    fclose(file);
}

bool ConfigStore::writeSettingsFile() {
    // The record is serialized into a buffer of exactly ByteSizeLong bytes, and required fields
    // are not checked. The plain copy is zeroed whether or not sealing succeeds.
    std::vector<BYTE> plain(storedSettings_.ByteSizeLong());
    storedSettings_.SerializePartialToArray(plain.data(), static_cast<int>(plain.size()));
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB sealed{};
    // The data is sealed with the current user's data-protection key, with no extra entropy and no
    // prompt. sealed.pbData is freed with LocalFree on each path below.
    const BOOL protectedOk =
        CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &sealed);
    if (!plain.empty())
        SecureZeroMemory(plain.data(), plain.size());
    if (!protectedOk) {
        LOG4CXX_ERROR(agentLogger(), "Encrypting configuration data has failed");
        return false;
    }

    // The new file goes beside the old one and replaces it in one step.
    const std::string temporaryPath = settingsFilePath_ + ".tmp";
    FILE* file = nullptr;
    const errno_t opened = fopen_s(&file, temporaryPath.c_str(), "wb");
    if (opened != 0 || !file) {
        LOG4CXX_ERROR(agentLogger(), "Could not open the configuration file. Error #" << opened);
        LocalFree(sealed.pbData);
        return false;
    }
    bool written = fwrite(sealed.pbData, 1, sealed.cbData, file) == sealed.cbData &&
                   fflush(file) == 0;
    // errno is taken right after the write and flush, before fclose can change it. A close error
    // replaces it only when the write itself succeeded.
    int writeError = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        writeError = errno;
    }
    LocalFree(sealed.pbData);
    // Made by the C run time, removed by it on every failure below, also
    // where the folder lets no file be moved into place.
    const std::wstring temporaryWide = ansiToWide(temporaryPath);
    if (!written) {
        LOG4CXX_ERROR(agentLogger(), "Could not write to configuration file. Error #" << writeError);
        _wremove(temporaryWide.c_str());
        return false;
    }
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite the old file. MOVEFILE_WRITE_THROUGH makes
    // the call return only after the move has been flushed.
    if (!MoveFileExW(temporaryWide.c_str(), ansiToWide(settingsFilePath_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        LOG4CXX_ERROR(agentLogger(), "Could not replace the configuration file. Error #" << error);
        _wremove(temporaryWide.c_str());
        return false;
    }
    return true;
}

void ConfigStore::OnStreamStateChange(DovrelCommunication::IStream*, bool available) {
    LOG4CXX_TRACE(agentLogger(),
                  "ConfigStore::OnStreamStateChange( " << (available ? 1 : 0) << " )");
    if (!available)
        return;

    lock();
    // Credentials are sent only when their required fields are present. The message carries a
    // copy, and that copy's password is wiped after the send; the stored password stays.
    if (hasCompleteCredentials(storedSettings_)) {
        LOG4CXX_DEBUG(agentLogger(), "Sending stored EM credentials for user: "
                                         << storedSettings_.emcredentials().username());
        DovsMessage message;
        *message.mutable_emcredentials() = storedSettings_.emcredentials();
        // The flag is read at send time, so the last value set before a start is the one that goes
        // out.
        message.set_ucclientispreferredhead(cachedPreferredHead_.load());
        const int result = sendDovsMessage(stream_, message);
        wipePassword(message);
        if (result != 0)
            LOG4CXX_ERROR(agentLogger(), "Failed to send EM credentials: " << result);
    } else {
        LOG4CXX_WARN(agentLogger(), "No stored EM credetials are available");
    }
    unlock();

    {
        // Only a pair cached while the stream was down, and only while it is
        // still up: otherwise it stays for the next start.
        std::lock_guard<std::mutex> guard(pairMutex_);
        // Availability is checked again because the stream may have dropped since the start was
        // delivered. Local copies are taken before the send, which clears the cached pair.
        if (!cachedTftpAddress_.empty() && stream_->isAvailable()) {
            LOG4CXX_DEBUG(agentLogger(), "Sending cached device and tFTPaddress");
            const std::string deviceName = cachedDeviceName_;
            const std::string tftpAddress = cachedTftpAddress_;
            sendAuthenticationInfo(deviceName, tftpAddress);
        }
    }

    // The log level is requested on every start, after both sends. The callback only logs the
    // outcome.
    SetLogLevelEx(1, SetLogLevelTCCallback, 10000);
}

void ConfigStore::OnStreamData(DovrelCommunication::IStream*, const void*, unsigned) {}

bool ConfigStore::storeEmCredentails(std::string username, std::string password,
                                     std::string tftpaddress) {
    LOG4CXX_TRACE(agentLogger(), "ConfigStore::storeEmCredentails( "
                                     << username << ", ### HIDDEN ###, " << tftpaddress << " )");
    lock();
    // A loaded record that is missing required fields is discarded entirely before the new
    // credentials go in.
    if (!storedSettings_.IsInitialized()) {
        LOG4CXX_DEBUG(agentLogger(), "Starting with clean config");
        storedSettings_.Clear();
    }
    EmCredentials* credentials = storedSettings_.mutable_emcredentials();
    credentials->set_username(username);
    // The old password's bytes are zeroed before it is replaced, and the parameter copy is zeroed
    // after use.
    wipe(*credentials->mutable_password());
    credentials->set_password(password);
    credentials->set_tftpaddress(tftpaddress);
    wipe(password);
    // The in-memory settings keep the new values even when the write returns false.
    const bool stored = writeSettingsFile();
    unlock();
    return stored;
}

void ConfigStore::whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(bool value) {
    cachedPreferredHead_.store(value);
}

long ConfigStore::sendAuthenticationDataOrCacheForStreamAvailable(std::string deviceName,
                                                                  std::string tftpAddress) {
    // The mutex is held through the send as well, so a later pair cannot overtake an earlier one.
    std::lock_guard<std::mutex> guard(pairMutex_);
    if (!stream_->isAvailable()) {
        // A newer pair replaces an older one that was never sent, so only the last pair is ever
        // sent.
        cachedDeviceName_ = deviceName;
        cachedTftpAddress_ = tftpAddress;
        LOG4CXX_DEBUG(agentLogger(), "ConfigStore: Caching values to send when stream available( "
                                         << cachedDeviceName_ << ", " << cachedTftpAddress_
                                         << " )");
        return 1;
    }
    return sendAuthenticationInfo(deviceName, tftpAddress);
}

long ConfigStore::sendAuthenticationInfo(const std::string& deviceName,
                                         const std::string& tftpAddress) {
    LOG4CXX_DEBUG(agentLogger(), "ConfigStore: Sending device name and tftpAddress to thin client ( "
                                     << deviceName << ", " << tftpAddress << " )");
    DovsMessage message;
    AuthenticationInfo* info = message.mutable_authenticationinfo();
    info->set_devicename(deviceName);
    info->set_tftpaddress(tftpAddress);
    info->set_srtpcheck(true);
    // An empty device name marks the pair as not authenticated. srtpcheck is always set.
    info->set_authenticationstatus(deviceName.empty() ? NOT_AUTHENTICATED : AUTHENTICATED);
    const int result = sendDovsMessage(stream_, message);
    LOG4CXX_DEBUG(agentLogger(), "SendMessage returned code:  " << result);
    // Sent or refused, a cached pair is done with.
    cachedDeviceName_.clear();
    cachedTftpAddress_.clear();
    // Any nonzero result from the stream becomes 1.
    return result == 0 ? 0 : 1;
}

void ConfigStore::lock() {
    LOG4CXX_TRACE(agentLogger(), "ConfigStore::lock()");
    // WAIT_ABANDONED is logged like a failure, but it still leaves the mutex owned.
    const DWORD result = WaitForSingleObject(storeMutex_, INFINITE);
    if (result != WAIT_OBJECT_0)
        LOG4CXX_ERROR(agentLogger(), "Failed to acquire mutex lock " << hexText(result));
}

void ConfigStore::unlock() {
    LOG4CXX_TRACE(agentLogger(), "ConfigStore::unlock()");
    if (!ReleaseMutex(storeMutex_))
        LOG4CXX_ERROR(agentLogger(), "Failed to release mutex lock ");
}

bool readSettingsFileContent(const BYTE* data, size_t size, DovsConfigStore& settings,
                             DWORD& error) {
    DATA_BLOB in{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    DATA_BLOB plain{};
    // The size is checked again here, so bytes from any caller are held to the same limit. A blob
    // this large is turned away with ERROR_INVALID_DATA before decryption.
    const bool tooLarge = size >= static_cast<size_t>(kMaxSettingsFileSize);
    if (tooLarge || !CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &plain)) {
        error = tooLarge ? ERROR_INVALID_DATA : GetLastError();
        return false;
    }
    // After the parse, the decrypted bytes are zeroed and then freed.
    parseSettingsRecord(plain.pbData, plain.cbData, settings);
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    return true;
}

void parseSettingsRecord(const BYTE* data, size_t size, DovsConfigStore& settings) {
    // What parses stays, also when the parse fails part-way.
    if (size <= static_cast<size_t>(INT_MAX))
        settings.ParsePartialFromArray(data, static_cast<int>(size));
}

bool hasCompleteCredentials(const DovsConfigStore& settings) {
    // IsInitialized on the sub-message checks its own required fields, not those of the whole
    // record.
    return settings.has_emcredentials() && settings.emcredentials().IsInitialized();
}

void SetLogLevelTCCallback(Status status) {
    // Any other status is not logged.
    if (status == 2)
        LOG4CXX_DEBUG(agentLogger(), "Logging level set on TC");
    else if (status == 3)
        LOG4CXX_DEBUG(agentLogger(), "Failed to set logging level on TC");
}

std::string GetRoamingConfigPath() {
    std::vector<char> expanded(kRoamingPathSize);
    const DWORD length = ExpandEnvironmentStringsA(kRoamingFolder, expanded.data(), kRoamingPathSize);
    // The returned length includes the terminator, and a value above the buffer size means the
    // path did not fit.
    if (length == 0 || length > kRoamingPathSize)
        return std::string();
    // The result is not checked: an existing folder and a failed create both return the path.
    SHCreateDirectoryExA(nullptr, expanded.data(), nullptr);
    return std::string(expanded.data());
}

int sendDovsMessage(DovrelCommunication::IStream* stream, const DovsMessage& message) {
    std::vector<BYTE> block(message.ByteSizeLong());
    message.SerializePartialToArray(block.data(), static_cast<int>(block.size()));
    // An empty message goes out as a null pointer with a length of 0.
    const int result = stream->send(block.empty() ? nullptr : block.data(),
                                    static_cast<unsigned>(block.size()));
    if (!block.empty())
        SecureZeroMemory(block.data(), block.size());
    return result;
}
