// Files and folders: directory enumeration (patterns, attributes, errors, the
// search handle), file handles and their sharing modes across processes,
// folders, deletion, the temporary folder, the current directory and paths
// with a drive letter.
#include <windows.h>
#include <win32/control.h>
#include <win32/crtfiles.h>

#include <win32_testing.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Copies each byte of `s` into one wide character, with no UTF-8 decoding; the paths and patterns
// these tests build are ASCII.
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// One entry as a search reports it. Ordering looks at the name alone, so `list` can sort its
// results, while the defaulted equality compares name, attributes and size, so each expected table
// checks all three.
struct Found {
    std::wstring name;
    DWORD attributes;
    unsigned long long size;
    // std::wstring compares code unit by code unit, so in a sorted listing "." and ".." come
    // first, then ".hidden", and "Readme.TXT" sorts before "data.bin" because uppercase letters
    // sort below lowercase ones.
    bool operator<(const Found& other) const { return name < other.name; }
    bool operator==(const Found&) const = default;
};

// Googletest finds this printer by argument-dependent lookup and uses it when a comparison of
// Found values fails; the name is narrowed byte by byte, as `widen` widened it.
void PrintTo(const Found& f, std::ostream* os) {
    *os << std::string(f.name.begin(), f.name.end()) << " attributes " << std::hex << f.attributes
        << std::dec << " size " << f.size;
}

// Each test gets a fresh tree under /tmp, made by SetUp and removed by TearDown, so a test may
// create, delete or deny entries without affecting the next one.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing X characters in place, which is why the template is a
        // writable array and root_ is taken from it only after the call.
        char pattern[] = "/tmp/files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        write("Readme.TXT", "hello");
        write("notes.txt", "abc");
        // A file without write permission, which the listings and GetFileAttributesW expect to
        // show as FILE_ATTRIBUTE_READONLY.
        ASSERT_EQ(chmod(path("notes.txt").c_str(), 0444), 0);
        // A leading dot is what the listings expect to show as FILE_ATTRIBUTE_HIDDEN.
        write(".hidden", "h");
        write("data.bin", std::string(70000, 'x'));
        ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
        write("sub/inner.txt", "i");
        // The link's target is the absolute path of sub, so lstat reports the link's size as that
        // path's length; the listing test derives linkSize the same way.
        ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
    }
    // rm -rf also removes the read-only notes.txt and whatever a test left behind.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Joins with "/" on the POSIX side; tests that exercise other separators build backslashed
    // names themselves.
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) {
        std::ofstream(path(rel), std::ios::binary) << content;
    }

    // Every entry the pattern finds, sorted; the last error after the end
    // goes to `endError`.
    std::vector<Found> list(const std::wstring& pattern, DWORD* endError = nullptr) {
        std::vector<Found> found;
        WIN32_FIND_DATAW data;
        // FindFirstFileW both opens the search and fills `data` with the first match, so the
        // do-while records that entry before asking for the next.
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        // No match or a bad folder gives an empty list and leaves `endError` as the caller set it;
        // tests that need the cause call FindFirstFileW themselves.
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do
            found.push_back(
                {data.cFileName, data.dwFileAttributes,
                 (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
        while (FindNextFileW(search, &data));
        // GetLastError is read right after FindNextFileW returns FALSE and before FindClose can
        // change it; a complete listing leaves ERROR_NO_MORE_FILES.
        if (endError)
            *endError = GetLastError();
        EXPECT_TRUE(FindClose(search));
        // Sorting makes the comparison independent of the order in which the directory yields its
        // entries.
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string root_;
};

TEST_F(FilesTest, ListsEntriesWithTheirAttributes) {
    // For a root of "/tmp/files-test-" plus six characters, 22 bytes, the target "<root>/sub" is
    // 26 bytes, the size the link entry must report.
    const unsigned long long linkSize = path("sub").size(); // the link's own size
    const std::vector<Found> all = {
        {L".", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L"..", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L".hidden", FILE_ATTRIBUTE_HIDDEN, 1},
        {L"Readme.TXT", FILE_ATTRIBUTE_NORMAL, 5},
        {L"data.bin", FILE_ATTRIBUTE_NORMAL, 70000},
        {L"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, linkSize},
        {L"notes.txt", FILE_ATTRIBUTE_READONLY, 3},
        {L"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
    };
    DWORD endError = 0;
    // The same eight entries must come back whether the separator is "\\" or "/", whether the
    // pattern is "*" or "*.*" (which also matches dotless names such as "sub"), and whether the
    // whole folder is written with backslashes.
    EXPECT_EQ(list(widen(root_) + L"\\*", &endError), all);
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(list(widen(root_) + L"/*"), all);
    EXPECT_EQ(list(widen(root_) + L"/*.*"), all);
    std::wstring backslashed = widen(root_);
    std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');
    EXPECT_EQ(list(backslashed + L"\\*"), all);

    // "." and ".." come first, as callers that skip two entries expect.
    WIN32_FIND_DATAW data;
    // The unsorted order is checked with a raw search, since `list` sorts.
    HANDLE search = FindFirstFileW((widen(root_) + L"/*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, L".");
    ASSERT_TRUE(FindNextFileW(search, &data));
    EXPECT_STREQ(data.cFileName, L"..");
    ASSERT_TRUE(FindClose(search));

    // Times are the entry's own.
    search = FindFirstFileW((widen(root_) + L"/data.bin").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    struct stat st;
    ASSERT_EQ(lstat(path("data.bin").c_str(), &st), 0);
    // FILETIME counts 100 ns ticks since 1601 in two 32-bit halves; dividing by 10^7 gives
    // seconds, and subtracting the seconds from 1601 to 1970 gives the Unix st_mtime, compared to
    // the second.
    unsigned long long written =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written / 10000000ull - 11644473600ull, static_cast<unsigned long long>(st.st_mtime));
    // A pattern that is one exact name yields that entry alone, and the next call ends with
    // ERROR_NO_MORE_FILES.
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    ASSERT_TRUE(FindClose(search));
}

TEST_F(FilesTest, PatternsMatchWithoutRegardToCase) {
    auto names = [&](const std::wstring& pattern) {
        std::vector<std::wstring> out;
        for (const Found& f : list(widen(root_) + L"/" + pattern))
            out.push_back(f.name);
        return out;
    };
    using Names = std::vector<std::wstring>;
    // "*.txt" and "*.TxT" both match "Readme.TXT" and "notes.txt": neither the pattern's case nor
    // the name's matters, and the same holds for a whole name such as "README.txt".
    EXPECT_EQ(names(L"*.txt"), (Names{L"Readme.TXT", L"notes.txt"}));
    EXPECT_EQ(names(L"*.TxT"), (Names{L"Readme.TXT", L"notes.txt"}));
    EXPECT_EQ(names(L"?otes.*"), (Names{L"notes.txt"}));
    EXPECT_EQ(names(L"README.txt"), (Names{L"Readme.TXT"}));
    EXPECT_EQ(names(L"s*b"), (Names{L"sub"}));
    // Only "data.bin" holds two a's ("Readme.TXT" has one), so each star must match its own run of
    // characters.
    EXPECT_EQ(names(L"*a*a*"), (Names{L"data.bin"}));
    // A relative folder.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Patterns without a folder are taken from the process's current directory; the old one is put
    // back so later tests see it.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(list(L"sub\\*.txt"), (std::vector<Found>{{L"inner.txt", FILE_ATTRIBUTE_NORMAL, 1}}));
    EXPECT_EQ(list(L"*.bin"), (std::vector<Found>{{L"data.bin", FILE_ATTRIBUTE_NORMAL, 70000}}));
    ASSERT_EQ(chdir(before), 0);
}

TEST_F(FilesTest, FailuresSayWhy) {
    struct Case {
        std::wstring pattern;
        DWORD error;
    };
    const Case cases[] = {
        {widen(path("missing")) + L"\\*", ERROR_PATH_NOT_FOUND},
        {widen(path("notes.txt")) + L"\\*", ERROR_PATH_NOT_FOUND},
        {widen(root_) + L"\\*.none", ERROR_FILE_NOT_FOUND},
        {widen(root_) + L"\\", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW data;
        // Clearing the error first makes sure the value checked was set by this FindFirstFileW
        // call.
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.pattern.begin(), c.pattern.end());
    }
}

TEST_F(FilesTest, TheSearchHandleClosesOnceAndOnlyWithFindClose) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((widen(root_) + L"\\*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Neither CloseHandle nor DuplicateHandle takes it; it stays usable.
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), search, GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    // This FindNextFileW succeeding after both refusals is what shows the handle was left intact.
    EXPECT_TRUE(FindNextFileW(search, &data));

    EXPECT_TRUE(FindClose(search));
    // A second FindClose of the same value fails with ERROR_INVALID_HANDLE, as does any further
    // FindNextFileW: a closed search cannot be used or closed again.
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Handles that are not searches are refused and left alone.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (HANDLE bad : {INVALID_HANDLE_VALUE, HANDLE(nullptr), event}) {
        SetLastError(0);
        EXPECT_FALSE(FindClose(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // SetEvent and CloseHandle still succeeding show that the refused FindClose left the event
    // open.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
}

} // namespace

namespace {

// The byte content of a file, read back through the kernel.
std::string contentOf(const std::string& path) {
    // A file that cannot be opened reads as the empty string, which the disposition table expects
    // where nothing is created.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FilesTest, CreateFileDispositionsOnMissingAndExistingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;
        std::string contentAfter; // of "f" after a write of "XY"
    };
    // Per case "f" is removed, recreated as "old content" if `exists`, opened with the disposition
    // and written "XY" from offset 0; over "old content" that overwrites "ol", giving "XYd
    // content", while a truncating disposition leaves just "XY".
    const Case cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, "XY"},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old content"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, "XY"},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "XY"},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "XYd content"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, "XY"},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "XYd content"},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, "XY"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << c.disposition << " exists " << c.exists);
        // unlink's failure when "f" is absent is harmless; it gives each case a known start.
        unlink(path("f").c_str());
        if (c.exists)
            write("f", "old content");
        // A value no call would leave shows that CreateFileW sets the last error even on success:
        // ERROR_SUCCESS, or ERROR_ALREADY_EXISTS for CREATE_ALWAYS and OPEN_ALWAYS over an
        // existing file.
        SetLastError(12345);
        HANDLE file = CreateFileW(widen(path("f")).c_str(), GENERIC_WRITE, 0, nullptr,
                                  c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        ASSERT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(file, "XY", 2, &written, nullptr));
            EXPECT_EQ(written, 2u);
            EXPECT_TRUE(CloseHandle(file));
        }
        EXPECT_EQ(contentOf(path("f")), c.contentAfter);
    }

    // Missing folders, folders without backup semantics, planted links.
    EXPECT_EQ(CreateFileW(widen(path("no/such")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          0, nullptr),
              INVALID_HANDLE_VALUE);
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, unlike a missing last component.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateFileW(widen(path("sub")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; without it the same open fails with
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE folder = CreateFileW(widen(path("sub")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(folder, INVALID_HANDLE_VALUE);
    CloseHandle(folder);
    // "planted" is a link to a target that does not exist: CREATE_NEW must count the link itself
    // as an existing file and refuse, and the access check shows no file was made at the target
    // through it.
    ASSERT_EQ(symlink(path("target").c_str(), path("planted").c_str()), 0);
    EXPECT_EQ(CreateFileW(widen(path("planted")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_NE(access(path("target").c_str(), F_OK), 0);

}

// The process's user's SID, from its token.
std::vector<BYTE> processUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first query, without a buffer, only learns the size, failing with
    // ERROR_INSUFFICIENT_BUFFER; the second fills a buffer of that size.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> user(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    auto* bytes = static_cast<BYTE*>(sid);
    // The SID is copied out by its own length, so the returned bytes stand apart from the token
    // buffer that is freed on return.
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Security attributes whose DACL allows `sid` everything, as a caller makes them.
struct OneEntryDescriptor {
    // attributes_ points at descriptor_, and descriptor_ at acl_'s bytes, so the object is used
    // where it was built and handed out only through get().
    explicit OneEntryDescriptor(std::vector<BYTE> sid) : sid_(std::move(sid)) {
        // One ACL header plus one ACCESS_ALLOWED_ACE whose SidStart DWORD is the first four bytes
        // of the SID: for a 16-byte SID, 8 + 12 - 4 + 16 = 32 bytes.
        DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + DWORD(sid_.size());
        acl_.resize(size);
        EXPECT_TRUE(InitializeAcl(acl(), size, ACL_REVISION));
        EXPECT_TRUE(AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, sid_.data()));
        EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE));
        // SE_DACL_PROTECTED marks the list as taking no inherited entries; the test checks that
        // Control holds exactly this bit and SE_DACL_PRESENT.
        EXPECT_TRUE(SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

    std::vector<BYTE> sid_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

TEST(AccessControl, TheProcessUserAndItsLists) {
    // S-1-22-1-<uid>: revision 1, two sub-authorities, authority 22.
    const std::vector<BYTE> sid = processUserSid();
    // One byte of revision, one of count and six of big-endian authority, then two 4-byte
    // sub-authorities: 16 bytes, with the authority's value in byte 7.
    ASSERT_EQ(sid.size(), 16u);
    EXPECT_EQ(sid[0], 1);
    EXPECT_EQ(sid[1], 2);
    EXPECT_EQ(sid[7], 22);
    DWORD rid[2];
    // The sub-authorities are read in native byte order; the second must equal the process's uid.
    std::memcpy(rid, sid.data() + 8, sizeof rid);
    EXPECT_EQ(rid[0], 1u);
    EXPECT_EQ(rid[1], DWORD(getuid()));

    HANDLE token = nullptr;
    // A handle that is not the current process's is refused with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // A list too small for its header, then for one more entry.
    alignas(DWORD) BYTE small[sizeof(ACL) + 8];
    // One byte under the header's size fails; the whole buffer then succeeds and leaves 8 bytes
    // after the header.
    EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(small), sizeof(ACL) - 1, ACL_REVISION));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(small), sizeof small, ACL_REVISION));
    std::vector<BYTE> copy = sid;
    // The entry needs 4 + 4 + 16 = 24 bytes, more than the 8 left, so it fails with
    // ERROR_ALLOTTED_SPACE_EXCEEDED and the entry count stays 0.
    EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(small), ACL_REVISION, FILE_ALL_ACCESS,
                                     copy.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALLOTTED_SPACE_EXCEEDED));
    EXPECT_EQ(reinterpret_cast<PACL>(small)->AceCount, 0);

    OneEntryDescriptor owner(sid);
    EXPECT_EQ(owner.acl()->AceCount, 1);
    // Adding one to a PACL steps one ACL header forward, to the first entry, whose SID starts at
    // SidStart.
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(owner.acl() + 1);
    EXPECT_EQ(entry->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(entry->Mask, DWORD(FILE_ALL_ACCESS));
    EXPECT_EQ(std::memcmp(&entry->SidStart, sid.data(), sid.size()), 0);
    EXPECT_EQ(owner.descriptor_.Control, SE_DACL_PRESENT | SE_DACL_PROTECTED);
}

TEST_F(FilesTest, ADescriptorForTheOwnerAloneKeepsTheFileToThem) {
    // With umask 022 a new file's default mode is 0644, so 0600 can come only from the descriptor;
    // the old mask is put back at the end.
    const mode_t saved = umask(022);
    // Backslashes separate too.
    auto create = [&](const char* name, SECURITY_ATTRIBUTES* security, DWORD attributes) {
        HANDLE file = CreateFileW(widen(root_ + "\\" + name).c_str(), GENERIC_WRITE, 0, security,
                                  CREATE_NEW, attributes, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
        CloseHandle(file);
        struct stat st;
        EXPECT_EQ(stat(path(name).c_str(), &st), 0) << name;
        // Only the permission bits are returned, for comparing with octal modes.
        return st.st_mode & 0777;
    };
    OneEntryDescriptor owner(processUserSid());
    EXPECT_EQ(create("owner", owner.get(), FILE_ATTRIBUTE_TEMPORARY), 0600u);
    // Everyone (S-1-1-0) in the list, no list, or a temporary file alone:
    // the default.
    OneEntryDescriptor everyone({1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    // A list naming Everyone is not the owner alone, so the file keeps the umask default.
    EXPECT_EQ(create("everyone", everyone.get(), 0), 0644u);
    EXPECT_EQ(create("plain", nullptr, 0), 0644u);
    EXPECT_EQ(create("temporary", nullptr, FILE_ATTRIBUTE_TEMPORARY), 0644u);
    umask(saved);
}

TEST_F(FilesTest, SymbolicLinksToFilesAndFolders) {
    // Flags of 0 make a link to a file; its relative target is stored unchanged, as readlink
    // shows.
    ASSERT_TRUE(CreateSymbolicLinkW(widen(path("to-readme")).c_str(), L"Readme.TXT", 0));
    ASSERT_TRUE(CreateSymbolicLinkW(widen(path("to-sub")).c_str(), widen(path("sub")).c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    // A relative target is kept as given: taken from the link's folder.
    char target[64] = {};
    // readlink does not end its result with a zero byte, so the buffer starts zeroed and its last
    // byte is held back.
    ASSERT_GT(readlink(path("to-readme").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "Readme.TXT");
    EXPECT_EQ(GetFileAttributesW(widen(path("to-readme")).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
              DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(GetFileAttributesW(widen(path("to-sub")).c_str()) &
                  (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              DWORD(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));

    // An existing name gives ERROR_ALREADY_EXISTS, a missing parent ERROR_PATH_NOT_FOUND, and a
    // flag value other than those used above ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(CreateSymbolicLinkW(widen(path("to-sub")).c_str(), L"sub", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateSymbolicLinkW(widen(path("missing/link")).c_str(), L"sub", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateSymbolicLinkW(widen(path("odd")).c_str(), L"sub", 0x100));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(FilesTest, ReadWriteSizeAndPosition) {
    HANDLE file = CreateFileW(widen(path("rw")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string text(100000, 'q');
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), DWORD(text.size()), &done, nullptr));
    EXPECT_EQ(done, text.size());
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, LONGLONG(text.size()));
    // `high` starts nonzero so the check shows GetFileSize writes 0 there for a file this small.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), DWORD(text.size()));
    EXPECT_EQ(high, 0u);

    LARGE_INTEGER to{}, at{};
    // Ten bytes before the end of 100000 is position 99990, which SetFilePointerEx reports back.
    to.QuadPart = -10;
    ASSERT_TRUE(SetFilePointerEx(file, to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, LONGLONG(text.size() - 10));
    char tail[64];
    // Asking for 64 bytes at 99990 returns the 10 left; the next read succeeds with 0 bytes, which
    // is how end of file shows.
    ASSERT_TRUE(ReadFile(file, tail, sizeof tail, &done, nullptr));
    EXPECT_EQ(done, 10u); // short only at the end
    ASSERT_TRUE(ReadFile(file, tail, sizeof tail, &done, nullptr));
    EXPECT_EQ(done, 0u);
    to.QuadPart = -1;
    // A position before the start gives ERROR_NEGATIVE_SEEK; a move method other than FILE_BEGIN,
    // FILE_CURRENT or FILE_END gives ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetFilePointerEx(file, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    EXPECT_FALSE(SetFilePointerEx(file, to, nullptr, 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(file);

    // Reading needs read access, writing write access; closed handles fail.
    HANDLE readOnly = CreateFileW(widen(path("rw")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(readOnly);
    // readOnly was closed just above, so a read through it fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(ReadFile(readOnly, tail, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Opens args[0] with the access args[1] and the sharing args[2] (numbers),
// writes "open" or the error to args[3], and holds the handle until killed.
WIN32_TEST_CHILD(holdFile) {
    // The access and sharing numbers are parsed from the decimal text the parent makes with
    // std::to_string.
    HANDLE file = CreateFileW(widen(args[0]).c_str(), DWORD(std::stoul(args[1])),
                              DWORD(std::stoul(args[2])), nullptr, OPEN_EXISTING, 0, nullptr);
    // The trailing newline marks the report as complete, which holderState waits for.
    std::ofstream(args[3]) << (file != INVALID_HANDLE_VALUE ? std::string("open")
                                                           : std::to_string(GetLastError()))
                           << "\n";
    // pause() keeps the handle open until the parent's kill ends the process.
    for (;;)
        pause();
}

// Polls the holder's report every 10 ms, up to 2000 times (about 20 s), and returns "nothing" if
// no complete line came.
std::string holderState(const std::string& path) {
    std::string line;
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(path);
        // getline stopping short of end of file means it read the line's newline, so a partly
        // written report is not taken.
        if (std::getline(in, line) && !in.eof())
            return line;
        usleep(10000);
    }
    return "nothing";
}

TEST_F(FilesTest, SharingModesHoldBetweenProcesses) {
    constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = R | W;
    constexpr DWORD sR = FILE_SHARE_READ, sW = FILE_SHARE_WRITE, sD = FILE_SHARE_DELETE,
                    sRW = sR | sW, sAll = sR | sW | sD;
    struct Case {
        const char* what;
        DWORD heldAccess, heldShare;
        DWORD access, share, disposition;
        bool opens;
    };
    // In these rows the second open succeeds only when each side's access is shared by the other:
    // in "a reader that will not share writing with a writer" the holder writes but the reader
    // shares reading only, so it is refused.
    const Case cases[] = {
        {"readers sharing reading", R, sR, R, sRW, OPEN_EXISTING, true},
        {"a writer where reading only is shared", R, sR, W, sRW, OPEN_EXISTING, false},
        {"a reader beside a writer that shares reading", W, sR, R, sRW, OPEN_EXISTING, true},
        {"a reader that will not share writing with a writer", W, sR, R, sR, OPEN_EXISTING, false},
        {"a reader where nothing is shared", R, 0, R, sAll, OPEN_EXISTING, false},
        {"writers sharing everything", RW, sAll, RW, sAll, OPEN_EXISTING, true},
        {"an emptying where writing is not shared", W, sR, W, sRW, CREATE_ALWAYS, false},
        {"an emptying where writing is shared", R, sRW, W, sRW, TRUNCATE_EXISTING, true},
        {"no data access takes no part", 0, 0, RW, 0, OPEN_EXISTING, true},
        {"deletion where it is not shared", R, sRW, DELETE, sAll, OPEN_EXISTING, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own file, so a file emptied by one row does not change the next.
        std::string file = path("shared" + std::to_string(++n));
        write("shared" + std::to_string(n), "content");
        std::string ready = file + ".held";
        auto holder = win32testing::spawnChild(
            "holdFile", {file, std::to_string(c.heldAccess), std::to_string(c.heldShare), ready});
        // The second open is tried only once the child reports its handle open, so the row never
        // runs ahead of the child.
        ASSERT_EQ(holderState(ready), "open");

        SetLastError(0);
        HANDLE second = CreateFileW(widen(file).c_str(), c.access, c.share, nullptr, c.disposition,
                                    0, nullptr);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
        // A refused open must fail with ERROR_SHARING_VIOLATION, not some other error.
        if (second != INVALID_HANDLE_VALUE)
            CloseHandle(second);
        else
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        if (!c.opens) { // a refused emptying leaves the file as it was
            EXPECT_EQ(contentOf(file), "content");
        }

        // The holder's end, however it ends, releases the file.
        holder.kill();
        // Waiting for the child makes sure its handle is gone before the same open, which must now
        // succeed, is tried again.
        holder.wait();
        second = CreateFileW(widen(file).c_str(), c.access, c.share, nullptr, c.disposition, 0,
                             nullptr);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        CloseHandle(second);
    }
}

TEST_F(FilesTest, SharingModesHoldWithinAProcessAndForDeletion) {
    const std::wstring file = widen(path("notes2.txt"));
    write("notes2.txt", "abc");
    // A reader that shares reading only.
    HANDLE first =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Writing is refused while the first handle shares reading only.
    EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // A second reader gets in: the first shares reading, and this one shares reading itself.
    HANDLE second = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // Deleting needs every handle to share deletion.
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // The C runtime's remove meets the same refusal and reports it as EACCES.
    EXPECT_EQ(_wremove(file.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(first);
    CloseHandle(second);
    HANDLE sharing = CreateFileW(file.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
    // With every open handle sharing deletion, the file is deleted while a handle to it is still
    // open.
    EXPECT_TRUE(DeleteFileW(file.c_str()));
    CloseHandle(sharing);
}

TEST_F(FilesTest, FoldersDeletionAndAttributes) {
    EXPECT_TRUE(CreateDirectoryW(widen(path("made")).c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(widen(path("made")).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(widen(path("no/such")).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    struct Case {
        const char* name;
        DWORD attributes; // INVALID_FILE_ATTRIBUTES: none
    };
    const Case cases[] = {
        {"made", FILE_ATTRIBUTE_DIRECTORY},
        {"notes.txt", FILE_ATTRIBUTE_READONLY},
        {"Readme.TXT", FILE_ATTRIBUTE_NORMAL},
        {".hidden", FILE_ATTRIBUTE_HIDDEN},
        {"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
        {"readme.txt", INVALID_FILE_ATTRIBUTES}, // case is not forgiven
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileAttributesW(widen(path(c.name)).c_str()), c.attributes) << c.name;
    // The error left by the loop's last case: "readme.txt" differs from "Readme.TXT" only in case,
    // so lookups are case-sensitive and the miss is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // A missing folder before the last component gives ERROR_PATH_NOT_FOUND instead.
    EXPECT_EQ(GetFileAttributesW(widen(path("none/x")).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // A folder is not a file, a file is not a folder, a full folder stays;
    // a link to a folder goes as the link.
    EXPECT_FALSE(DeleteFileW(widen(path("sub")).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(RemoveDirectoryW(widen(path("notes.txt")).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    EXPECT_FALSE(RemoveDirectoryW(widen(path("sub")).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    // RemoveDirectoryW on the link removes the link alone; sub/inner.txt is still there, as the
    // access check confirms.
    EXPECT_TRUE(RemoveDirectoryW(widen(path("link")).c_str()));
    EXPECT_EQ(access(path("sub/inner.txt").c_str(), F_OK), 0);
    // sub can be removed only once inner.txt is gone, and a name inside the removed folder then
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_TRUE(DeleteFileW(widen(path("sub\\inner.txt")).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(widen(path("sub")).c_str()));
    EXPECT_FALSE(DeleteFileW(widen(path("sub/inner.txt")).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

// A denied folder refuses every change below it, as a folder whose
// permissions deny the user does; reading goes on, and the lift restores it.
TEST_F(FilesTest, DeniedFolderRefusesWritesBelowIt) {
    const std::wstring sub = widen(path("sub"));
    ASSERT_TRUE(CompatWin32_DenyFileWrites(sub.c_str()));
    struct Case {
        const char* what;
        std::function<bool()> change;
    };
    // Each change returns true only if it succeeded, and each must fail with ERROR_ACCESS_DENIED:
    // "move in" reaches sub through "sub/../sub", so a name that returns below the folder is
    // denied too, and "move out" shows the source's folder counts as well as the destination's.
    const Case cases[] = {
        {"new file", [&] {
             HANDLE h = CreateFileW((sub + L"/new.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, 0, nullptr);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         }},
        {"write to an existing file", [&] {
             HANDLE h = CreateFileW((sub + L"\\inner.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         }},
        {"folder", [&] { return CreateDirectoryW((sub + L"/made").c_str(), nullptr) != FALSE; }},
        {"deletion", [&] { return DeleteFileW((sub + L"/inner.txt").c_str()) != FALSE; }},
        {"move out", [&] {
             return MoveFileExW((sub + L"/inner.txt").c_str(), widen(path("out.txt")).c_str(), 0) !=
                    FALSE;
         }},
        {"move in", [&] {
             return MoveFileExW(widen(path("notes.txt")).c_str(),
                                (sub + L"/../sub/in.txt").c_str(), 0) != FALSE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.change());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // After the refused changes inner.txt still holds "i", and opening it for reading still works.
    EXPECT_EQ(contentOf(path("sub/inner.txt")), "i");
    HANDLE reader = CreateFileW((sub + L"/inner.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    // The folder itself and its neighbours are not below it.
    EXPECT_TRUE(CreateDirectoryW(widen(path("sub2")).c_str(), nullptr));
    // An empty path is refused as a folder to deny.
    EXPECT_FALSE(CompatWin32_DenyFileWrites(L""));

    CompatWin32_AllowFileWrites();
    EXPECT_TRUE(CreateDirectoryW((sub + L"/made").c_str(), nullptr));
    // inner.txt still exists because its deletion and move were refused, so deleting it now
    // succeeds.
    EXPECT_TRUE(DeleteFileW((sub + L"/inner.txt").c_str()));
}

TEST(TempPath, FromTheEnvironmentEndingWithASeparator) {
    const char* saved[3];
    const char* names[] = {"TMP", "TEMP", "TMPDIR"};
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        // The values are copied with strdup because setenv and unsetenv may invalidate the
        // pointers getenv returned; the copies are freed once the values are put back.
        saved[i] = v ? strdup(v) : nullptr;
        unsetenv(names[i]);
    }
    struct Case {
        const char* tmp;
        const char* tmpdir;
        std::wstring expected;
    };
    // An absolute TMP wins and gets a separator added; a relative TMP is passed over for TMPDIR,
    // which already ends with one; with neither set, "/tmp/".
    const Case cases[] = {
        {"/a/tmp", "/b", L"/a/tmp/"},
        {"relative", "/b/", L"/b/"},
        {nullptr, nullptr, L"/tmp/"},
    };
    for (const Case& c : cases) {
        c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
        c.tmpdir ? setenv("TMPDIR", c.tmpdir, 1) : unsetenv("TMPDIR");
        wchar_t buffer[MAX_PATH];
        // The length returned leaves out the terminating zero: 7 for "/a/tmp/".
        EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), c.expected.size());
        EXPECT_EQ(std::wstring(buffer), c.expected);
        // With room for 2 characters the call returns the size needed including the terminator,
        // one more than the length: 8 for "/a/tmp/".
        EXPECT_EQ(GetTempPathW(2, buffer), c.expected.size() + 1); // too small: the size needed
    }
    for (int i = 0; i < 3; ++i) {
        saved[i] ? setenv(names[i], saved[i], 1) : unsetenv(names[i]);
        free(const_cast<char*>(saved[i]));
    }
}

TEST_F(FilesTest, CurrentDirectoryFollowsSetAndReportsItsPath) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    // The backslash before "sub" works as a separator, and the directory reported back uses "/".
    ASSERT_TRUE(SetCurrentDirectoryW(widen(root_ + "\\sub").c_str()));
    WCHAR buffer[4096];
    DWORD length = GetCurrentDirectoryW(4096, buffer);
    EXPECT_EQ(widen(path("sub")), std::wstring(buffer, length));
    // A buffer one short: the size needed, the buffer untouched.
    buffer[0] = L'#';
    // With exactly `length` characters of room the terminator does not fit, so the call returns
    // length + 1 and leaves the buffer's '#' in place.
    EXPECT_EQ(length + 1, GetCurrentDirectoryW(length, buffer));
    EXPECT_EQ(L'#', buffer[0]);

    ASSERT_TRUE(SetCurrentDirectoryW(L".."));
    length = GetCurrentDirectoryW(4096, buffer);
    EXPECT_EQ(widen(root_), std::wstring(buffer, length));

    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing folder before it
    // ERROR_PATH_NOT_FOUND, a file ERROR_DIRECTORY and an empty name ERROR_INVALID_PARAMETER; none
    // moves the current directory, as the check after the loop shows.
    const std::pair<const wchar_t*, DWORD> failures[] = {
        {L"missing", ERROR_FILE_NOT_FOUND},
        {L"missing\\deeper", ERROR_PATH_NOT_FOUND},
        {L"notes.txt", ERROR_DIRECTORY},
        {L"", ERROR_INVALID_PARAMETER},
    };
    for (auto [name, error] : failures) {
        SetLastError(0);
        EXPECT_FALSE(SetCurrentDirectoryW(name));
        EXPECT_EQ(error, GetLastError()) << std::string(name, name + wcslen(name));
    }
    length = GetCurrentDirectoryW(4096, buffer);
    EXPECT_EQ(widen(root_), std::wstring(buffer, length));
    ASSERT_EQ(0, chdir(before));
}

TEST_F(FilesTest, FullPathNamesAreAbsoluteNormalAndInThisSystemsSeparators) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(root_ + "\\sub").c_str()));
    // Names are resolved from root/sub: "..\\notes.txt" climbs to the root; a trailing separator
    // stays and leaves the file part empty; "/a//b/../c" drops the doubled slash and "b", giving
    // "/a/c" with file part "c".
    const struct {
        std::string name, full, filePart;
    } cases[] = {
        {"Logs\\Virtualisation\\agent.log", path("sub") + "/Logs/Virtualisation/agent.log", "agent.log"},
        {"..\\notes.txt", path("notes.txt"), "notes.txt"},
        {root_ + "\\sub\\.\\x\\..\\y\\", path("sub") + "/y/", ""},
        {"/a//b/../c", "/a/c", "c"},
    };
    for (const auto& c : cases) {
        char buffer[4096];
        LPSTR filePart = nullptr;
        const DWORD length = GetFullPathNameA(c.name.c_str(), sizeof buffer, buffer, &filePart);
        EXPECT_EQ(c.full, std::string(buffer, length)) << c.name;
        // A null file part is compared as empty, which covers the trailing-separator case.
        EXPECT_EQ(c.filePart, filePart ? std::string(filePart) : std::string()) << c.name;
        // A buffer one short: the size needed, the buffer untouched.
        buffer[0] = '#';
        EXPECT_EQ(length + 1, GetFullPathNameA(c.name.c_str(), length, buffer, nullptr));
        EXPECT_EQ('#', buffer[0]);
        WCHAR wide[4096];
        // The wide call must give the same length and text, so both forms follow one rule.
        EXPECT_EQ(length, GetFullPathNameW(widen(c.name).c_str(), 4096, wide, nullptr));
        EXPECT_EQ(widen(c.full), std::wstring(wide));
    }
    SetLastError(0);
    // An empty name gives 0 and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(0u, GetFullPathNameA("", 10, nullptr, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_EQ(0, chdir(before));
}

TEST_F(FilesTest, DriveLetterAndNetworkPathsStayInsideTheMachinesFolders) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(root_).c_str()));
    // Drive letters map below the machine root's "drives" folder and \\server\share names below
    // its "unc" folder.
    const std::string drives = std::string(CompatWin32_MachineRoot()) + "/drives";
    const std::string unc = std::string(CompatWin32_MachineRoot()) + "/unc";
    // "d:" becomes D; the drive-relative "e:relative" is taken from the drive's root; ".." stops
    // at a drive's root ("C:\\..\\..\\..\\escape.txt" stays in drives/C) and at the unc folder
    // ("//server/share/../../../../x.log" gives unc/x.log).
    const struct {
        std::string name, full;
    } cases[] = {
        {"D:\\Logs\\Virtualisation\\agent.log", drives + "/D/Logs/Virtualisation/agent.log"},
        {"d:/Logs/x.txt", drives + "/D/Logs/x.txt"},
        {"D:\\Logs\\", drives + "/D/Logs/"},
        {"C:\\", drives + "/C/"},
        {"e:relative\\.\\file", drives + "/E/relative/file"},
        {"C:\\..\\..\\..\\escape.txt", drives + "/C/escape.txt"},
        {"C:\\a\\..\\..\\b\\..\\c", drives + "/C/c"},
        {"\\\\server\\share\\x.log", unc + "/server/share/x.log"},
        {"//server/share/../../../../x.log", unc + "/x.log"},
    };
    for (const auto& c : cases) {
        char buffer[4096];
        const DWORD length = GetFullPathNameA(c.name.c_str(), sizeof buffer, buffer, nullptr);
        EXPECT_EQ(c.full, std::string(buffer, length)) << c.name;
    }

    // Every call that takes a file's name follows the one rule.
    ASSERT_TRUE(CreateDirectoryW(L"D:\\Logs", nullptr));
    struct stat st;
    EXPECT_EQ(0, stat((drives + "/D/Logs").c_str(), &st));
    // "logs" is cancelled by the following "..", so the file lands in drives/D/Logs whatever that
    // component's case.
    HANDLE file = CreateFileW(L"d:\\logs\\..\\Logs\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    FILE* stream = nullptr;
    // fopen_s and _wfopen_s map names the same way, so b.txt, one byte, and c.txt, empty, show up
    // in the listing of "D:\\Logs\\*.txt".
    ASSERT_EQ(0, fopen_s(&stream, "D:\\Logs\\b.txt", "w"));
    std::fputs("b", stream);
    std::fclose(stream);
    ASSERT_EQ(0, _wfopen_s(&stream, L"D:/Logs/c.txt", L"w"));
    std::fclose(stream);
    EXPECT_EQ(std::vector<Found>({{L"a.txt", FILE_ATTRIBUTE_NORMAL, 0},
                                  {L"b.txt", FILE_ATTRIBUTE_NORMAL, 1},
                                  {L"c.txt", FILE_ATTRIBUTE_NORMAL, 0}}),
              list(L"D:\\Logs\\*.txt"));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"D:\\Logs\\b.txt"));
    EXPECT_TRUE(DeleteFileW(L"D:\\Logs\\a.txt"));
    // The deletion reached the mapped file.
    EXPECT_NE(0, stat((drives + "/D/Logs/a.txt").c_str(), &st));
    EXPECT_TRUE(SetCurrentDirectoryW(L"D:\\Logs"));
    WCHAR current[4096];
    const DWORD length = GetCurrentDirectoryW(4096, current);
    // The current directory set as "D:\\Logs" is reported as the mapped POSIX path, not in
    // drive-letter form.
    EXPECT_EQ(widen(drives + "/D/Logs"), std::wstring(current, length));
    ASSERT_TRUE(SetCurrentDirectoryW(widen(root_).c_str()));
    // Nothing was made below the current directory.
    EXPECT_NE(0, stat(path("D:").c_str(), &st));
    // Neither "D:" nor "d:" was taken as a relative folder name below root_.
    EXPECT_NE(0, stat(path("d:").c_str(), &st));
    ASSERT_EQ(0, chdir(before));
}

} // namespace
