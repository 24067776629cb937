// ConfigStore.h - what the settings agent must tell the thin client, and
// the protected settings file behind it.
//
// The store keeps the extension-mobility credentials in "dovrel_settings.cfg"
// (the user's data-protection blob of a serialized DovsConfigStore, nothing
// else) in the roaming settings folder, caches the preferred-head flag and
// the client's last authentication pair, and sends them on the settings
// stream "DovrelSettingsQ" whenever that stream becomes available. One
// instance per process: the start-up makes it on the stream and deletes it
// before releasing the stream.
//
// Threads: the start-up thread (construction, destruction), the stream
// component's delivery thread (OnStreamStateChange) and the COM server's
// workers (storeEmCredentails, the flag setter,
// sendAuthenticationDataOrCacheForStreamAvailable) meet here.
//   - The store mutex (lock/unlock, a Windows mutex) guards the stored
//     settings and the file: the load, the credentials part of a stream
//     start, and every store.
//   - pairMutex_ guards the cached authentication pair and is held across
//     the pair's send, so that of two pairs the later one reaches the thin
//     client last. It is a leaf: nothing else is taken while it is held.
//   - The cached flag is atomic.
// Neither lock is held while the other is taken.
#pragma once

#include <DovrelCommunication.h>
#include <LogHarvest.h>
#include <windows.h>

#include "dovrels_config_store.pb.h"
#include "dovrelsettings.pb.h"

#include <atomic>
#include <mutex>
#include <string>

class ConfigStore : public DovrelCommunication::IStreamObserver {
public:
    // Loads the settings file, subscribes to `stream` (DovrelSettingsQ, not
    // owned) and runs the stream start at once when the stream is up.
    explicit ConfigStore(DovrelCommunication::IStream* stream);
    // Unsubscribes (waiting for a running call) and closes the store mutex.
    ~ConfigStore() override;
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Stream start (available): the stored credentials with the cached
    // flag, the cached pair, the thin client's log level. A stop changes
    // nothing.
    void OnStreamStateChange(DovrelCommunication::IStream* stream, bool available) override;
    // Nothing arrives on the settings stream for the agent: ignored.
    void OnStreamData(DovrelCommunication::IStream* stream, const void* data,
                      unsigned length) override;

    // Replaces the stored credentials and rewrites the settings file: the
    // new file is sealed and written beside the old one, then moved over
    // it, so a failure at any step leaves the old file as it was and no
    // file beside it. The new credentials stay in memory (sent at the next
    // stream start) either way. True when the file holds them.
    bool storeEmCredentails(std::string username, std::string password, std::string tftpaddress);
    // The flag the next stream start sends with the stored credentials.
    void whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(bool value);
    // Stream up: sends the pair now; 0 when the stream took it, 1 when it
    // refused it (it is not kept). Stream down: keeps the pair (replacing
    // an earlier one) for the next stream start; 1.
    long sendAuthenticationDataOrCacheForStreamAvailable(std::string deviceName,
                                                         std::string tftpAddress);

    // The store mutex, waited for without a time limit. A failed or
    // abandoned wait is logged; after an abandoned one the caller holds the
    // mutex as after a plain one.
    void lock();
    void unlock();

private:
    void loadSettingsFile();
    // True when the file was replaced.
    bool writeSettingsFile();
    // Sends the authentication pair; pairMutex_ is held.
    long sendAuthenticationInfo(const std::string& deviceName, const std::string& tftpAddress);

    DovsConfigStore storedSettings_;
    std::string settingsFilePath_;
    HANDLE storeMutex_ = nullptr;
    DovrelCommunication::IStream* stream_;
    std::atomic<bool> cachedPreferredHead_{false};
    std::mutex pairMutex_;
    std::string cachedDeviceName_;
    std::string cachedTftpAddress_;
};

// A settings file's bytes, read whole: decrypted with the user's key and
// parsed into `settings` (parseSettingsRecord). False, with the system's
// error code, when they do not decrypt (another user's file, a damaged
// one, or more than a settings file may hold).
bool readSettingsFileContent(const BYTE* data, size_t size, DovsConfigStore& settings,
                             DWORD& error);
// A decrypted record into `settings`: what parses stays, also when the
// bytes break off or a required field is missing.
void parseSettingsRecord(const BYTE* data, size_t size, DovsConfigStore& settings);
// Credentials a stream start sends: present with their three required
// fields.
bool hasCompleteCredentials(const DovsConfigStore& settings);

// LogHarvest's answer to the log-level request: 2 level set, 3 failed.
void SetLogLevelTCCallback(Status status);

// The roaming settings folder, "%APPDATA%\Korvane\Unified
// Communications\Virtualisation\" expanded (with its trailing separator),
// made with its missing parents on every call; empty when the expansion
// fails.
std::string GetRoamingConfigPath();

// Sends a DovsMessage as one stream block: serialized into a buffer of
// exactly its size (required fields are not checked), which is wiped after
// the send. The stream's result: 0 when it took the block.
int sendDovsMessage(DovrelCommunication::IStream* stream, const DovsMessage& message);
