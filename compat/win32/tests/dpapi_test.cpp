// The Data Protection API: round trips, descriptions, the user's key file,
// and the blobs that must not open (another user's, damaged, cut, other
// entropy), and one made before descriptions were kept.
#include <windows.h>
#include <wincrypt.h>
#include <win32/control.h>

#include <win32_testing.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies each char as one byte; used for plain data, entropy and expected results.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The path comes from the Windows layer and follows the current "user.name" setting, so it changes
// whenever a test switches user; the call's own result is not checked.
std::string keyFile() {
    char path[4096];
    CompatWin32_DataProtectionKeyFile(path, sizeof path);
    return path;
}

// Protects `plain` (with `entropy` when not empty): the blob, or empty with
// the error in *error.
Bytes protect(const Bytes& plain, DWORD* error = nullptr, const Bytes& entropy = {}) {
    // DATA_BLOB holds a non-const pointer, hence the const_cast.
    DATA_BLOB in{DWORD(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB extra{DWORD(entropy.size()), const_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{};
    // Empty entropy is passed as nullptr, not as a zero-length blob, so "no entropy" and "empty
    // entropy" are the same call here.
    if (!CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, 0,
                          &out)) {
        // error may be null when the caller only wants the blob; the empty result is then the only
        // sign of failure, and an unambiguous one, since even empty data gives a 52-byte blob.
        if (error)
            *error = GetLastError();
        return {};
    }
    Bytes blob(out.pbData, out.pbData + out.cbData);
    // The blob belongs to LocalFree, so it is copied out and released at once.
    LocalFree(out.pbData);
    return blob;
}

// Opens a blob: true with the bytes in *plain, or false with the error.
bool unprotect(const Bytes& blob, Bytes* plain, DWORD* error, const Bytes& entropy = {}) {
    // error must not be null: a failure writes it without a check.
    DATA_BLOB in{DWORD(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB extra{DWORD(entropy.size()), const_cast<BYTE*>(entropy.data())};
    // A sentinel: a failed call must leave out untouched, which the EXPECT below checks, so a
    // caller never frees a pointer the call did not give.
    DATA_BLOB out{0, reinterpret_cast<BYTE*>(0x1)}; // must stay as it is on failure
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, 0,
                            &out)) {
        *error = GetLastError();
        EXPECT_EQ(reinterpret_cast<BYTE*>(0x1), out.pbData);
        return false;
    }
    plain->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}

class DataProtection : public ::testing::Test {
protected:
    // Every test starts as user "alice", whose key file the layer names after this setting.
    void SetUp() override { CompatWin32_SetMachineSetting("user.name", "alice"); }
    // nullptr clears the setting so no user carries over to the next test.
    void TearDown() override { CompatWin32_SetMachineSetting("user.name", nullptr); }
};

TEST_F(DataProtection, ARoundTripGivesTheBytesBackAndTheBlobHidesThem) {
    const Bytes plain = bytesOf("user name, password and TFTP address");
    Bytes blob = protect(plain);
    // version, key id, description length, nonce, tag
    ASSERT_EQ(plain.size() + 52, blob.size());
    // std::search returning end means the plain bytes appear nowhere in the blob.
    EXPECT_EQ(blob.end(), std::search(blob.begin(), blob.end(), plain.begin(), plain.end()));
    EXPECT_NE(blob, protect(plain)) << "each blob has a nonce of its own";

    Bytes back;
    DWORD error = 0;
    ASSERT_TRUE(unprotect(blob, &back, &error)) << std::hex << error;
    EXPECT_EQ(plain, back);

    // Empty input still yields a blob, and it opens to empty bytes.
    ASSERT_TRUE(unprotect(protect({}), &back, &error)) << "empty data";
    EXPECT_TRUE(back.empty());

    // The description out-parameter gets a string LocalFree releases.
    DATA_BLOB in{DWORD(blob.size()), blob.data()}, out{};
    LPWSTR description = nullptr;
    // Asking for the description of a blob made with none gives a non-null, empty string.
    ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
    ASSERT_NE(nullptr, description);
    EXPECT_EQ(0, description[0]);
    LocalFree(description);
    LocalFree(out.pbData);
}

// Protects "secret" with `description`; the blob.
Bytes protectDescribed(LPCWSTR description) {
    // The six bytes of "secret", without the terminating zero.
    DATA_BLOB in{6, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("secret"))}, out{};
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, 0, &out))
        return {};
    Bytes blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// Opens a blob asking for its description: the description, or "<failed>".
std::wstring openDescribed(const Bytes& blob, const Bytes& entropy = {}) {
    DATA_BLOB in{DWORD(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB extra{DWORD(entropy.size()), const_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            0, &out))
        return L"<failed>";
    // "<null>" would mark a successful call that gave no description, which no case expects.
    std::wstring text = description ? description : L"<null>";
    LocalFree(description);
    LocalFree(out.pbData);
    return text;
}

TEST_F(DataProtection, TheDescriptionStaysInTheBlobAndComesBackWithTheData) {
    const struct {
        const wchar_t* given;
        std::wstring back;
    } cases[] = {
        {nullptr, L""},
        {L"", L""},
        {L"Dovrel settings", L"Dovrel settings"},
        {L"K\u00f8rvane \U0001F600", L"K\u00f8rvane \U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.back));
        // nullptr and L"" both come back empty; the last case carries non-ASCII letters and an
        // emoji.
        const Bytes blob = protectDescribed(c.given);
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(c.back, openDescribed(blob));
    }
    const std::wstring longText(5000, L'd');
    // A 5000-character description must also come back whole.
    EXPECT_EQ(longText, openDescribed(protectDescribed(longText.c_str())));

    // It is part of what is authenticated: changed, the blob does not open.
    Bytes blob = protectDescribed(L"Dovrel settings");
    // Offset 24 lies in the description, which follows the 4-byte length at 20.
    ASSERT_GT(blob.size(), 24u);
    // Since the description is authenticated, changing one letter makes the whole blob refused.
    blob[24] ^= 0x20; // "Dovrel" -> "dovrel"
    EXPECT_EQ(L"<failed>", openDescribed(blob));
}

// A blob made before descriptions were kept (format version 1: version, key
// identifier, nonce, sealed bytes, tag), sealed with entropy "salt" under
// the key file below; it must open for as long as such blobs may be stored.
constexpr char kOldBlob[] =
    "0100000000112233445566778899aabbccddeeffa73a30b7631885dcdbef85baf7077cde17838fcefc51cfd99a"
    "f863c8377b4f1c314511b32561b6a4db809b98840b5eee3b28aaa3ac370dccd84cdacaf6feaea9beb7778d9f";
// Written as dana's key file before the old blob is opened.
constexpr char kOldKeyFile[] =
    "44504b0100112233445566778899aabbccddeeff0112233445566778899aabbccddeef0002132435465768798a9b"
    "acbdcedff001";

// Turns each pair of hex digits into one byte; an odd last digit is ignored.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(DataProtection, ABlobMadeBeforeDescriptionsWereKeptStillOpens) {
    // User "dana", so writing the old key file touches no key the other tests use.
    CompatWin32_SetMachineSetting("user.name", "dana");
    const std::string path = keyFile();
    // The key folder may not exist yet; mkdir's result is ignored because it may already exist.
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    const Bytes key = fromHex(kOldKeyFile);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
    // 0600, because a key file others may read is refused, as a later test shows.
    chmod(path.c_str(), 0600);

    const Bytes blob = fromHex(kOldBlob);
    Bytes back;
    DWORD error = 0;
    ASSERT_TRUE(unprotect(blob, &back, &error, bytesOf("salt"))) << std::hex << error;
    EXPECT_EQ(bytesOf("a blob made before descriptions were kept"), back);
    // Such blobs carry no description, so the description comes back empty.
    EXPECT_EQ(L"", openDescribed(blob, bytesOf("salt")));
    // Still authenticated as it was.
    Bytes changed = blob;
    // Flipping one bit of the old blob must fail authentication with NTE_BAD_DATA.
    changed[30] ^= 1;
    EXPECT_FALSE(unprotect(changed, &back, &error, bytesOf("salt")));
    EXPECT_EQ(DWORD(NTE_BAD_DATA), error);
    unlink(path.c_str());
}

TEST_F(DataProtection, TheKeyIsMadeOnFirstUseInAPrivateFileOfTheUser) {
    CompatWin32_SetMachineSetting("user.name", "Carol");
    const std::string path = keyFile();
    // The name is lower-cased: "Carol" gives "carol.key".
    EXPECT_NE(std::string::npos, path.find("/dpapi/carol.key")) << path;
    struct stat st;
    // Nothing exists before the first protect: the key is made on first use.
    ASSERT_NE(0, stat(path.c_str(), &st)) << "no key before the first protection";
    ASSERT_FALSE(protect(bytesOf("x")).empty());
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The key file is 0600 and owned by the effective user; its folder below must be 0700.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(geteuid(), st.st_uid);
    std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);

    // Names that are not plain file names are written so that they stay in
    // the folder, and letter case does not make another user.
    CompatWin32_SetMachineSetting("user.name", "../Bob Smith");
    // The slash and the space are percent-encoded and letters lower-cased, so "../Bob Smith" gives
    // "..%2Fbob%20smith.key", which stays inside the dpapi folder.
    EXPECT_NE(std::string::npos, keyFile().find("/dpapi/..%2Fbob%20smith.key")) << keyFile();
    CompatWin32_SetMachineSetting("user.name", "CAROL");
    // "CAROL" maps to the same file as "Carol".
    EXPECT_EQ(path, keyFile());
}

TEST_F(DataProtection, BlobsThatAreDamagedCutOrSealedOtherwiseDoNotOpen) {
    const Bytes plain = bytesOf("the stored credentials");
    const Bytes good = protect(plain);
    ASSERT_FALSE(good.empty());
    // A copy of the good blob with bit 0 of one byte flipped.
    auto changed = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        Bytes blob;
        Bytes entropy;
        DWORD error;
    };
    // Flipping byte 20 raises the little-endian length at 20 to 23 by one; flipping byte 23 raises
    // it by 1 << 24, far past the end; 36 is the first sealed byte and the last byte is the tag's.
    // Errors split into structure (ERROR_INVALID_DATA), version (NTE_BAD_VER), key identifier
    // (NTE_BAD_KEY_STATE) and authentication (NTE_BAD_DATA).
    const Case cases[] = {
        {"empty", {}, {}, DWORD(ERROR_INVALID_DATA)},
        {"cut to the fixed parts less one", Bytes(good.begin(), good.begin() + 47), {},
         DWORD(ERROR_INVALID_DATA)},
        {"cut by one byte", Bytes(good.begin(), good.end() - 1), {}, DWORD(NTE_BAD_DATA)},
        {"a changed version", changed(0), {}, DWORD(NTE_BAD_VER)},
        {"a changed key identifier", changed(4), {}, DWORD(NTE_BAD_KEY_STATE)},
        {"a description length one more", changed(20), {}, DWORD(NTE_BAD_DATA)},
        {"a description length past the end", changed(23), {}, DWORD(ERROR_INVALID_DATA)},
        {"cut inside the description length", Bytes(good.begin(), good.begin() + 50), {},
         DWORD(ERROR_INVALID_DATA)},
        {"a changed nonce", changed(24), {}, DWORD(NTE_BAD_DATA)},
        {"a changed sealed byte", changed(36), {}, DWORD(NTE_BAD_DATA)},
        {"a changed tag", changed(good.size() - 1), {}, DWORD(NTE_BAD_DATA)},
        {"entropy the blob was not sealed with", good, bytesOf("salt"), DWORD(NTE_BAD_DATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes back;
        DWORD error = 0;
        EXPECT_FALSE(unprotect(c.blob, &back, &error, c.entropy));
        EXPECT_EQ(c.error, error) << std::hex << error;
    }

    // Sealed with entropy, it opens only with the same entropy.
    const Bytes salted = protect(plain, nullptr, bytesOf("salt"));
    Bytes back;
    DWORD error = 0;
    // Opening without the entropy fails as a damaged blob does, with NTE_BAD_DATA.
    EXPECT_FALSE(unprotect(salted, &back, &error));
    EXPECT_EQ(DWORD(NTE_BAD_DATA), error);
    ASSERT_TRUE(unprotect(salted, &back, &error, bytesOf("salt")));
    EXPECT_EQ(plain, back);
}

TEST_F(DataProtection, AnotherUsersBlobIsRefusedAndTheOwnerStillOpensIt) {
    const Bytes plain = bytesOf("alice's secret");
    const Bytes blob = protect(plain);
    ASSERT_FALSE(blob.empty());

    // Switching to bob switches the key file looked up.
    CompatWin32_SetMachineSetting("user.name", "bob");
    Bytes back;
    DWORD error = 0;
    EXPECT_FALSE(unprotect(blob, &back, &error)) << "bob holds no key yet";
    EXPECT_EQ(DWORD(NTE_BAD_KEY_STATE), error);
    // Makes bob's own key; the blob's key identifier still names alice's key, so the error stays
    // NTE_BAD_KEY_STATE.
    ASSERT_FALSE(protect(bytesOf("bob's")).empty());
    EXPECT_FALSE(unprotect(blob, &back, &error)) << "bob's own key does not fit";
    EXPECT_EQ(DWORD(NTE_BAD_KEY_STATE), error);

    CompatWin32_SetMachineSetting("user.name", "alice");
    // Bob's calls left alice's key untouched.
    ASSERT_TRUE(unprotect(blob, &back, &error));
    EXPECT_EQ(plain, back);
}

TEST_F(DataProtection, AKeyFileOthersMayReadOrThatIsNotAKeyIsRefused) {
    const Bytes blob = protect(bytesOf("x"));
    ASSERT_FALSE(blob.empty());
    const std::string path = keyFile();
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    std::ifstream in(path, std::ios::binary);
    // The whole key's bytes, kept so each case can rewrite them.
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unlinks first so the file is made anew whatever stood at the path, a link included; chmod
    // then sets the exact mode.
    auto rewrite = [&](const std::string& content, mode_t mode) {
        unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
    };
    const Case cases[] = {
        {"readable by the group", [&] { rewrite(key, 0640); }},
        {"readable by everyone", [&] { rewrite(key, 0644); }},
        {"one byte short", [&] { rewrite(key.substr(1), 0600); }},
        {"a link to the key", [&] {
             rewrite(key, 0600);
             // The real key moves aside and a symlink takes its name.
             rename(path.c_str(), (path + ".real").c_str());
             symlink((path + ".real").c_str(), path.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each spoiled key makes both protect and unprotect fail with NTE_BAD_KEYSET.
        c.spoil();
        DWORD error = 0;
        EXPECT_TRUE(protect(bytesOf("y"), &error).empty());
        EXPECT_EQ(DWORD(NTE_BAD_KEYSET), error);
        Bytes back;
        EXPECT_FALSE(unprotect(blob, &back, &error));
        EXPECT_EQ(DWORD(NTE_BAD_KEYSET), error);
        // Removes the target left by the link case; after other cases there is nothing to remove.
        unlink((path + ".real").c_str());
    }
    // Restored with its own bytes and mode, the key opens the blob made at the start: the refusals
    // did not replace it.
    rewrite(key, 0600);
    Bytes back;
    DWORD error = 0;
    EXPECT_TRUE(unprotect(blob, &back, &error)) << "the key itself is whole again";
}

TEST_F(DataProtection, ArgumentsFlagsAndAnInjectedFailure) {
    DATA_BLOB in{1, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("x"))}, out{};
    // A null input or a null output blob gives ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // The machine-wide scope is refused with NTE_BAD_FLAGS; CRYPTPROTECT_UI_FORBIDDEN below is
    // accepted, together with a description.
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_LOCAL_MACHINE, &out));
    EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
    ASSERT_TRUE(CryptProtectData(&in, L"described", nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out));
    LocalFree(out.pbData);

    // The injected failure hits only the next call: the one after it succeeds again.
    CompatWin32_FailNextCryptProtectData(1, DWORD(NTE_FAIL));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(DWORD(NTE_FAIL), GetLastError());
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    LocalFree(out.pbData);
}

// Seals its argument and writes the blob to the file named second.
WIN32_TEST_CHILD(protectToFile) {
    // Seals as alice, the user the parent opens the blobs as.
    CompatWin32_SetMachineSetting("user.name", "alice");
    Bytes blob = protect(bytesOf(args[0]));
    if (blob.empty())
        return 1;
    // args[0] is the text, args[1] the path of the blob file.
    std::ofstream(args[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    return 0;
}

TEST_F(DataProtection, ProcessesThatMakeTheKeyAtOnceAllUseTheOneThatWins) {
    const std::string folder = win32testing::machineRoot();
    std::vector<win32testing::Process> children;
    // Four children run at the same time, so where alice has no key yet each may try to make it.
    for (int i = 0; i < 4; ++i)
        children.push_back(win32testing::spawnChild(
            "protectToFile", {"secret " + std::to_string(i), folder + "/blob" + std::to_string(i)}));
    for (auto& child : children)
        ASSERT_EQ(0, child.wait());
    for (int i = 0; i < 4; ++i) {
        std::ifstream in(folder + "/blob" + std::to_string(i), std::ios::binary);
        Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes back;
        DWORD error = 0;
        // Each blob opens in the parent as alice, so all four were sealed under the one key left
        // on disk.
        ASSERT_TRUE(unprotect(blob, &back, &error)) << i << ": " << std::hex << error;
        EXPECT_EQ(bytesOf("secret " + std::to_string(i)), back);
    }
}

} // namespace
