// The config store on a stream the test drives by hand: the settings file
// as it is found and as it is written, what each stream start sends, the
// cached pair and flag, the store mutex, and what reaches the log.
#include "ConfigStore.h"

#include "SettingsTestSupport.h"

#include <LogCapture.h>
#include <vdi/control.h>
#include <win32/control.h>
#include <win32/profiles.h>
#include <wincrypt.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using settingstest::FakeStream;

namespace {

// The file as the agent names it, and the same as the test opens it.
std::string settingsFile() {
    // Builds the path from the agent's own GetRoamingConfigPath(), turned into the form the test's
    // file calls take.
    return settingstest::nativePath(GetRoamingConfigPath() + "dovrel_settings.cfg");
}

// Seals bytes with CryptProtectData under the current user, with no description, entropy, prompt
// or flags, and expects the call to succeed. The output is copied into a string before LocalFree
// releases the buffer.
std::string sealed(const std::string& plain) {
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// Serialises a DovsConfigStore that holds only the credentials; this is the plain record a
// settings file seals.
std::string settingsWith(const std::string& user, const std::string& password,
                         const std::string& tftp) {
    DovsConfigStore settings;
    settings.mutable_emcredentials()->set_username(user);
    settings.mutable_emcredentials()->set_password(password);
    settings.mutable_emcredentials()->set_tftpaddress(tftp);
    return settings.SerializeAsString();
}

// A sealed settings file of exactly `size` bytes holding credentials of
// user "big" (the password fills it up).
std::string sealedFileOfSize(size_t size) {
    // Takes what sealing adds to be the same for every plain length, measured by sealing an empty
    // string. The final EXPECT on blob.size() checks that assumption.
    const size_t plainSize = size - sealed("").size(); // what sealing adds
    DovsConfigStore settings;
    EmCredentials* c = settings.mutable_emcredentials();
    c->set_username("big");
    c->set_tftpaddress("t");
    // The password starts at the whole plain budget, which overshoots by the field tags and length
    // prefixes, and shrinks one byte at a time until the record fits. A length prefix can lose a
    // byte as it shrinks, so the record may end below the budget; the EXPECT_EQ after the loop
    // catches that.
    size_t password = plainSize;
    c->set_password(std::string(password, 'p'));
    while (settings.ByteSizeLong() > plainSize)
        c->set_password(std::string(--password, 'p'));
    EXPECT_EQ(plainSize, settings.ByteSizeLong());
    std::string blob = sealed(settings.SerializeAsString());
    EXPECT_EQ(size, blob.size());
    return blob;
}

// Compares whole leveled lines, written as "LEVEL text", so a line with anything added does not
// count.
bool hasLine(const vdtest::LogCapture& log, const std::string& leveled) {
    for (const std::string& line : log.leveled())
        if (line == leveled)
            return true;
    return false;
}

class ConfigStoreTest : public ::testing::Test {
protected:
    // Answer 2 is the one the stream-start test treats as success ("Logging level set on TC"). It
    // is set again before each test because a case there switches it to 3.
    void SetUp() override { CompatVdi_SetLogLevelAnswer(2); }
    vdtest::LogCapture log_{"dovrel_settings"};
    FakeStream stream_;
};

TEST_F(ConfigStoreTest, TheSettingsFileIsFoundReadOrRefusedEachWithItsLogLine) {
    struct Case {
        const char* what;
        std::function<void()> prepare; // writes the file, or not
        // An empty line means the case expects neither file line nor any "ERROR Decrypting" line.
        std::string line;              // "" for none of the file lines
        std::string user;              // the credentials sent, "" for none
    };
    const std::string path = settingsFile();
    const std::string good = sealed(settingsWith("alice", "pw", "10.0.0.1"));
    // Each prepare closure keeps its own copy of the bytes, so it still works when the table is
    // walked later. The path is taken by reference and outlives the loop.
    auto write = [&](const std::string& bytes) {
        return [&, bytes] { settingstest::writeFile(path, bytes); };
    };
    // The two large cases bracket a limit. 1,048,575 bytes are read; 1,048,576 are skipped with no
    // file line, so only the missing-credentials warning shows.
    const Case cases[] = {
        {"absent", [&] { unlink(path.c_str()); }, "INFO No stored configuration", ""},
        {"empty", write(""), "ERROR Unable to read configuration file", ""},
        {"whole", write(good), "", "alice"},
        {"1,048,575 bytes: read", write(sealedFileOfSize(1048575)), "", "big"},
        {"1,048,576 bytes: ignored without a line", write(sealedFileOfSize(1048576)), "", ""},
        {"a damaged tag", write(good.substr(0, good.size() - 1) + char(good.back() ^ 1)),
         "ERROR Decrypting configuration data has failed: 80090005", ""},
        {"cut by one byte", write(good.substr(0, good.size() - 1)),
         "ERROR Decrypting configuration data has failed: 80090005", ""},
        {"cut to 20 bytes", write(good.substr(0, 20)),
         "ERROR Decrypting configuration data has failed: d", ""},
        {"sealed by another user",
         [&] {
             // The sealing runs while user.name names someone else; nullptr then clears that
             // setting, so only this file is sealed for the other user.
             CompatWin32_SetMachineSetting("user.name", "someone-else");
             settingstest::writeFile(path, sealed(settingsWith("eve", "pw", "t")));
             CompatWin32_SetMachineSetting("user.name", nullptr);
         },
         "ERROR Decrypting configuration data has failed: 8009000b", ""},
    };
    // Each case starts from a clear log and a clear stream. The stream is made available before
    // the store, so its construction does the sending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        log_.clear();
        stream_.clear();
        stream_.setAvailable(true);
        ConfigStore store(&stream_);
        // Each of the two file lines must appear exactly when it is the case's own line, which
        // keeps the absent and empty cases apart.
        for (const char* fileLine :
             {"INFO No stored configuration", "ERROR Unable to read configuration file"})
            EXPECT_EQ(c.line == fileLine, hasLine(log_, fileLine)) << fileLine;
        // Counts any line that starts with "ERROR Decrypting". One must appear in the decrypt
        // cases and none in the others; the exact text is checked just after.
        bool decryptLine = false;
        for (const std::string& line : log_.leveled())
            decryptLine = decryptLine || line.rfind("ERROR Decrypting", 0) == 0;
        EXPECT_EQ(c.line.rfind("ERROR Decrypting", 0) == 0, decryptLine);
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLine(log_, c.line)) << c.line;
        }

        const auto messages = stream_.messages();
        // Whenever no file is usable, nothing is sent and the store warns, with the warning text
        // spelled as it stands.
        if (c.user.empty()) {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(hasLine(log_, "WARN No stored EM credetials are available"));
        } else {
            ASSERT_EQ(1u, messages.size());
            EXPECT_EQ(c.user, messages[0].emcredentials().username());
        }
        // Takes the stream down, so the next case's setAvailable(true) is a new start.
        stream_.setAvailable(false);
    }
}

// After two stores, the file holds neither the user name nor the word "password" as plain text. It
// unseals to the second record only, and no ".tmp" is left next to it.
TEST_F(ConfigStoreTest, AStoreWritesOnlyTheSealedRecordAndTheNextStoreReplacesIt) {
    ConfigStore store(&stream_);
    store.storeEmCredentails("alice", "first password", "10.0.0.1");
    store.storeEmCredentails("alice", "second password", "10.0.0.2");
    const std::string bytes = settingstest::readFile(settingsFile());
    EXPECT_EQ(std::string::npos, bytes.find("alice"));
    EXPECT_EQ(std::string::npos, bytes.find("password"));

    DATA_BLOB in{DWORD(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{};
    ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    DovsConfigStore settings;
    ASSERT_TRUE(settings.ParseFromArray(out.pbData, int(out.cbData)));
    LocalFree(out.pbData);
    EXPECT_EQ("second password", settings.emcredentials().password());
    EXPECT_EQ("10.0.0.2", settings.emcredentials().tftpaddress());
    // access() is nonzero when the path does not exist, so no temporary file remains.
    EXPECT_NE(0, access((settingsFile() + ".tmp").c_str(), F_OK)) << "no file left beside it";
}

TEST_F(ConfigStoreTest, AFailedStoreLeavesTheOldFileByteForByteAndKeepsTheCredentialsInMemory) {
    ConfigStore store(&stream_);
    store.storeEmCredentails("alice", "pw", "10.0.0.1");
    const std::string before = settingstest::readFile(settingsFile());
    ASSERT_FALSE(before.empty());

    log_.clear();
    // Makes only the next CryptProtectData fail with NTE_FAIL, so sealing the second record fails
    // and the file is never touched.
    CompatWin32_FailNextCryptProtectData(1, DWORD(NTE_FAIL));
    store.storeEmCredentails("bob", "pw2", "10.0.0.2");
    EXPECT_TRUE(hasLine(log_, "ERROR Encrypting configuration data has failed"));
    EXPECT_EQ(before, settingstest::readFile(settingsFile()));

    // The new file cannot be written beside the old one.
    const std::string temporary = settingsFile() + ".tmp";
    // A directory in the ".tmp" path makes opening the new file fail. It is removed afterwards so
    // later stores can write.
    ASSERT_EQ(0, mkdir(temporary.c_str(), 0700));
    log_.clear();
    store.storeEmCredentails("carol", "pw3", "10.0.0.3");
    bool openLine = false;
    for (const std::string& line : log_.leveled())
        openLine = openLine || line.rfind("ERROR Could not open the configuration file. Error #", 0) == 0;
    EXPECT_TRUE(openLine);
    EXPECT_EQ(before, settingstest::readFile(settingsFile()));
    rmdir(temporary.c_str());

    // What failed to reach the file still reaches the thin client.
    stream_.setAvailable(true);
    ASSERT_EQ(1u, stream_.messages().size());
    EXPECT_EQ("carol", stream_.messages()[0].emcredentials().username());
}

// Each way a store can fail: it says so, the old file stays byte for
// byte, and nothing is left beside it.
TEST_F(ConfigStoreTest, EveryFailedStoreSaysSoAndLeavesNothingBesideTheFile) {
    // Each case first stores successfully so there is a file to keep. The failing store must
    // return false, log its line, leave the file unchanged and leave nothing at the temporary
    // path.
    const std::string temporary = settingsFile() + ".tmp";
    const std::string folder = GetRoamingConfigPath();
    const struct {
        const char* what;
        std::function<void()> fail, undo;
        const char* line;
    } cases[] = {
        {"the record cannot be sealed",
         [] { CompatWin32_FailNextCryptProtectData(1, DWORD(NTE_FAIL)); }, [] {},
         "ERROR Encrypting configuration data has failed"},
        {"the disk is full (the new file a link to /dev/full)",
         [&] { ASSERT_EQ(0, symlink("/dev/full", temporary.c_str())); }, [] {},
         "ERROR Could not write to configuration file. Error #28"},
        {"the folder refuses writes",
         [&] {
             // Widens the folder path one char at a time, as CompatWin32_DenyFileWrites takes a
             // wide string.
             const std::wstring wide(folder.begin(), folder.end());
             ASSERT_TRUE(CompatWin32_DenyFileWrites(wide.c_str()));
         },
         [] { CompatWin32_AllowFileWrites(); },
         "ERROR Could not replace the configuration file. Error #5"},
    };
    // A fresh store per case, all on the fixture's stream.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigStore store(&stream_);
        ASSERT_TRUE(store.storeEmCredentails("alice", "pw", "10.0.0.1"));
        const std::string before = settingstest::readFile(settingsFile());
        log_.clear();
        // fail() runs after the log is cleared, so only the failing store's lines are checked.
        // undo() runs before the checks, so reading the file and lstat see a normal folder.
        c.fail();
        EXPECT_FALSE(store.storeEmCredentails("bob", "pw2", "10.0.0.2"));
        c.undo();
        EXPECT_TRUE(hasLine(log_, c.line));
        EXPECT_EQ(before, settingstest::readFile(settingsFile()));
        // lstat, not stat, so a symlink left at the temporary path (as in the /dev/full case) is
        // seen itself rather than its target.
        struct stat beside;
        EXPECT_NE(0, lstat(temporary.c_str(), &beside)) << "a file is left beside it";
    }
}

// Each case acts while the stream is down; nothing may be sent then. One start must then send the
// expected messages in order and make exactly one log-level request, with level 1 and timeout
// 10000. The log line depends on the answer.
TEST_F(ConfigStoreTest, EachStreamStartSendsWhatIsStoredAndCachedAndAsksForTheLogLevel) {
    struct Case {
        const char* what;
        std::function<void(ConfigStore&)> whileDown;
        // The messages of the next start, as text; the log-level answer.
        std::vector<std::string> sent;
        // 2 is the success answer; only the last case uses 3, to see the failure line.
        int answer = 2;
    };
    const Case cases[] = {
        {"nothing stored or cached", [](ConfigStore&) {}, {}},
        {"a pair cached twice: only the second is sent",
         [](ConfigStore& s) {
             // Both calls return 1 while the stream is down, meaning the pair was cached. The
             // second pair replaces the first, so only SEP2 goes out.
             EXPECT_EQ(1, s.sendAuthenticationDataOrCacheForStreamAvailable("SEP1", "10.0.0.1"));
             EXPECT_EQ(1, s.sendAuthenticationDataOrCacheForStreamAvailable("SEP2", "10.0.0.2"));
         },
         {"auth AUTHENTICATED SEP2 10.0.0.2 srtp"}},
        {"an empty pair cached: nothing",
         [](ConfigStore& s) {
             // Even an empty pair is cached (it returns 1), but a start sends nothing for it.
             EXPECT_EQ(1, s.sendAuthenticationDataOrCacheForStreamAvailable("", ""));
         },
         {}},
        {"a device without a TFTP address: nothing",
         [](ConfigStore& s) { s.sendAuthenticationDataOrCacheForStreamAvailable("SEP1", ""); },
         {}},
        {"a TFTP address without a device: not authenticated",
         [](ConfigStore& s) { s.sendAuthenticationDataOrCacheForStreamAvailable("", "10.0.0.9"); },
         {"auth NOT_AUTHENTICATED  10.0.0.9 srtp"}},
        {"the flag set with nothing stored: nothing carries it",
         [](ConfigStore& s) {
             // The flag travels only inside the credentials message, so with no credentials stored
             // the start sends nothing.
             s.whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(true);
         },
         {}},
        {"credentials stored: sent with the flag, false unless set",
         [](ConfigStore& s) { s.storeEmCredentails("alice", "pw", "10.0.0.1"); },
         {"head 0 credentials alice pw 10.0.0.1"}},
        {"credentials and flag and pair, in that order; the level fails",
         [](ConfigStore& s) {
             // The flag set after the credentials were stored still goes out with them as head 1.
             s.storeEmCredentails("alice", "pw", "10.0.0.1");
             s.whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(true);
             s.sendAuthenticationDataOrCacheForStreamAvailable("SEP1", "10.0.0.1");
         },
         {"head 1 credentials alice pw 10.0.0.1", "auth AUTHENTICATED SEP1 10.0.0.1 srtp"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file, so no case inherits credentials from an earlier one through a load.
        unlink(settingsFile().c_str());
        CompatVdi_SetLogLevelAnswer(c.answer);
        FakeStream stream;
        ConfigStore store(&stream);
        c.whileDown(store);
        EXPECT_TRUE(stream.blocks().empty()) << "nothing is sent while the stream is down";
        // Passing nullptr for both outputs only reads the request count.
        const int requestsBefore = CompatVdi_LogLevelRequests(nullptr, nullptr);
        log_.clear();
        stream.setAvailable(true);
        EXPECT_EQ(c.sent, settingstest::describe(stream.messages()));
        int level = 0, timeout = 0;
        EXPECT_EQ(requestsBefore + 1, CompatVdi_LogLevelRequests(&level, &timeout));
        EXPECT_EQ(1, level);
        EXPECT_EQ(10000, timeout);
        EXPECT_TRUE(hasLine(log_, c.answer == 2 ? "DEBUG Logging level set on TC"
                                                : "DEBUG Failed to set logging level on TC"));
        // The warning is logged exactly when the start sent no credentials: nothing at all, or
        // only a pair.
        EXPECT_EQ(c.sent.empty() || c.sent[0].rfind("head", 0) != 0,
                  hasLine(log_, "WARN No stored EM credetials are available"));

        // A stop changes nothing, and the next start sends the credentials
        // again but not the pair.
        stream.clear();
        // A stop followed by a start resends the credentials held in memory but not the pair,
        // which the first start used up.
        stream.setAvailable(false);
        stream.setAvailable(true);
        std::vector<std::string> again;
        for (const std::string& m : c.sent)
            if (m.rfind("head", 0) == 0)
                again.push_back(m);
        EXPECT_EQ(again, settingstest::describe(stream.messages()));
    }
}

// While the stream is up, a pair goes out at once: it returns 0 when sent and 1 when refused.
// Neither is kept for a later start.
TEST_F(ConfigStoreTest, APairSentWhileTheStreamIsUpIsNotKeptWhetherTakenOrRefused) {
    stream_.setAvailable(true);
    ConfigStore store(&stream_);
    stream_.clear();
    EXPECT_EQ(0, store.sendAuthenticationDataOrCacheForStreamAvailable("SEP1", "10.0.0.1"));
    EXPECT_EQ(std::vector<std::string>{"auth AUTHENTICATED SEP1 10.0.0.1 srtp"},
              settingstest::describe(stream_.messages()));

    // From here on, FakeStream refuses every send with ERROR_BROKEN_PIPE, whose value 109 appears
    // in the log.
    stream_.refuseWith(ERROR_BROKEN_PIPE);
    log_.clear();
    EXPECT_EQ(1, store.sendAuthenticationDataOrCacheForStreamAvailable("", ""));
    // The debug line shows the pair's two empty parts between the parentheses.
    EXPECT_TRUE(hasLine(log_, "DEBUG SendMessage returned code:  109")) << ::testing::PrintToString(log_.leveled());
    EXPECT_TRUE(hasLine(log_,
                        "DEBUG ConfigStore: Sending device name and tftpAddress to thin client ( ,  )"));

    // The credentials are stored while sends are refused. The next start logs the failed
    // credentials send with the same code.
    store.storeEmCredentails("alice", "pw", "10.0.0.1");
    log_.clear();
    stream_.setAvailable(false);
    stream_.setAvailable(true);
    EXPECT_TRUE(hasLine(log_, "ERROR Failed to send EM credentials: 109"));
    // 0 makes the stream accept sends again.
    stream_.refuseWith(0);
    stream_.clear();
    stream_.setAvailable(false);
    stream_.setAvailable(true);
    // Only the credentials come out. The refused pair was not kept; the credentials were, in
    // memory, in spite of their refused send.
    EXPECT_EQ(std::vector<std::string>{"head 0 credentials alice pw 10.0.0.1"},
              settingstest::describe(stream_.messages()))
        << "neither refused pair nor refused credentials are resent; credentials are";
}

TEST_F(ConfigStoreTest, NoPasswordReachesTheLogOnAStoreALoadOrAStreamStart) {
    const std::string password = "Zq7-very-secret";
    {
        ConfigStore store(&stream_);
        store.storeEmCredentails("alice", password, "10.0.0.1");
        stream_.setAvailable(true);
    }
    stream_.setAvailable(false);
    {
        // Made while the stream is down, so this store's credentials come from the file. The start
        // sending the full password proves they were loaded.
        ConfigStore store(&stream_); // loads the file
        stream_.setAvailable(true);
        ASSERT_EQ(password, stream_.messages().back().emcredentials().password());
    }
    // Taken once after both stores are gone. Every line is then checked, after the two required
    // lines, for the password text.
    const auto lines = log_.leveled();
    EXPECT_TRUE(hasLine(log_, "TRACE ConfigStore::storeEmCredentails( alice, ### HIDDEN ###, "
                              "10.0.0.1 )"));
    EXPECT_TRUE(hasLine(log_, "DEBUG Sending stored EM credentials for user: alice"));
    for (const std::string& line : lines)
        EXPECT_EQ(std::string::npos, line.find(password)) << line;
}

// The folder ends in a backslash under the user's roaming folder and exists as a directory after
// the call. A second call on the existing folder gives the same path.
TEST_F(ConfigStoreTest, TheSettingsFolderIsMadeUnderTheRoamingProfile) {
    const std::string folder = GetRoamingConfigPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ('\\', folder.back());
    EXPECT_EQ(compat::win32::userRoamingFolder() +
                  "\\Korvane\\Unified Communications\\Virtualisation\\",
              folder);
    struct stat st;
    ASSERT_EQ(0, stat(settingstest::nativePath(folder).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(folder, GetRoamingConfigPath()) << "an existing folder is fine";
}

// The helper thread takes the lock and ends without releasing it. The next lock() logs "Failed to
// acquire mutex lock 80" and still holds the mutex.
TEST_F(ConfigStoreTest, AnAbandonedStoreMutexIsLoggedAndStillHeld) {
    ConfigStore store(&stream_);
    std::thread([&] { store.lock(); }).join(); // ends holding it
    log_.clear();
    store.lock();
    EXPECT_TRUE(hasLine(log_, "ERROR Failed to acquire mutex lock 80"));

    std::atomic<bool> stored{false};
    std::thread other([&] {
        store.storeEmCredentails("bob", "pw", "t");
        stored = true;
    });
    // Two "ConfigStore::lock()" lines after the clear: the main thread's, and the other thread's
    // from inside storeEmCredentails. The second shows the other thread has reached the lock.
    ASSERT_TRUE(settingstest::eventually([&] {
        int locks = 0;
        for (const std::string& line : log_.texts())
            locks += line == "ConfigStore::lock()";
        return locks == 2;
    }));
    // The other thread stays blocked until the main thread unlocks; only then does its store
    // finish.
    EXPECT_FALSE(stored.load()) << "the other thread waits for the holder";
    store.unlock();
    other.join();
    EXPECT_TRUE(stored.load());
}

} // namespace
