// The shell link class: a shortcut's target path and description, written
// to and read from a ".lnk" file in the Shell Link binary format.
//
// Save writes the smallest file the format allows for them: the header, a
// LinkInfo structure whose local base path is the target (in the ANSI code
// page and in UTF-16), the description as the NAME_STRING in UTF-16, and
// the terminal block. Load reads any such file: the target list, the other
// strings and the extra blocks are skipped, every offset and count is
// checked against the bytes read.
#include <atlcom.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "com_internal.h"
#include "internal/text.h"

namespace win32 {
namespace {

// LinkFlags.
constexpr uint32_t kHasLinkTargetIdList = 0x01;
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kIsUnicode = 0x80;
// The optional strings that follow the LinkInfo in this order: NAME_STRING,
// RELATIVE_PATH, WORKING_DIR, COMMAND_LINE_ARGUMENTS, ICON_LOCATION.
constexpr uint32_t kStringFlags[] = {0x04, 0x08, 0x10, 0x20, 0x40};

constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint32_t kLinkInfoHeaderSize = 0x24; // with the Unicode offsets
constexpr uint32_t kLinkInfoMinimumHeader = 0x1C;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x01;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kShowNormal = 1;
// A link file larger than this is not read.
constexpr DWORD kLargestLinkFile = 1u << 20;

// Little-endian fields appended to a byte string.
class LinkWriter {
public:
    void u16(uint16_t v) {
        bytes_ += char(v & 0xFF);
        bytes_ += char(v >> 8);
    }
    void u32(uint32_t v) {
        u16(uint16_t(v & 0xFFFF));
        u16(uint16_t(v >> 16));
    }
    void zeros(size_t count) { bytes_.append(count, '\0'); }
    void raw(std::string_view data) { bytes_ += data; }
    void utf16(std::u16string_view text) {
        for (char16_t c : text)
            u16(uint16_t(c));
    }
    void guid(const GUID& g) {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        raw(std::string_view(reinterpret_cast<const char*>(g.Data4), sizeof g.Data4));
    }
    size_t size() const { return bytes_.size(); }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Little-endian fields read from a byte range; every read is checked.
class LinkReader {
public:
    explicit LinkReader(std::string_view bytes) : bytes_(bytes) {}

    bool u16(uint16_t& v) {
        if (bytes_.size() - at_ < 2)
            return false;
        v = uint16_t(byte(at_) | byte(at_ + 1) << 8);
        at_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        uint16_t low, high;
        if (!u16(low) || !u16(high))
            return false;
        v = uint32_t(low) | uint32_t(high) << 16;
        return true;
    }
    bool skip(size_t count) {
        if (bytes_.size() - at_ < count)
            return false;
        at_ += count;
        return true;
    }
    bool take(size_t count, std::string_view& out) {
        if (bytes_.size() - at_ < count)
            return false;
        out = bytes_.substr(at_, count);
        at_ += count;
        return true;
    }
    bool guid(GUID& g) {
        std::string_view data4;
        if (!u32(g.Data1) || !u16(g.Data2) || !u16(g.Data3) || !take(sizeof g.Data4, data4))
            return false;
        std::memcpy(g.Data4, data4.data(), sizeof g.Data4);
        return true;
    }

private:
    unsigned byte(size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

    std::string_view bytes_;
    size_t at_ = 0;
};

// A zero-terminated text at `offset` of `info`: 8-bit (ANSI code page) or
// UTF-16LE. False when it does not end inside `info`.
bool linkInfoText(std::string_view info, uint32_t offset, bool wide, std::wstring& out) {
    if (offset >= info.size())
        return false;
    std::string_view rest = info.substr(offset);
    if (!wide) {
        size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            return false;
        out = ansiToWide(rest.substr(0, end));
        return true;
    }
    for (size_t i = 0; i + 1 < rest.size(); i += 2) {
        if (rest[i] == '\0' && rest[i + 1] == '\0') {
            out = fromUtf16leBytes(rest.substr(0, i));
            return true;
        }
    }
    return false;
}

// The local path a LinkInfo structure names (empty when it names none).
bool readLinkInfo(std::string_view info, std::wstring& path) {
    LinkReader r(info);
    uint32_t size, headerSize, flags, volumeOffset, baseOffset, networkOffset, suffixOffset;
    if (!r.u32(size) || !r.u32(headerSize) || !r.u32(flags) || !r.u32(volumeOffset) ||
        !r.u32(baseOffset) || !r.u32(networkOffset) || !r.u32(suffixOffset) ||
        headerSize < kLinkInfoMinimumHeader || headerSize > size)
        return false;
    uint32_t wideBaseOffset = 0, wideSuffixOffset = 0;
    if (headerSize >= kLinkInfoHeaderSize && (!r.u32(wideBaseOffset) || !r.u32(wideSuffixOffset)))
        return false;
    path.clear();
    if (!(flags & kVolumeIdAndLocalBasePath))
        return true;
    std::wstring base, suffix;
    const bool wide = wideBaseOffset != 0;
    if (!linkInfoText(info, wide ? wideBaseOffset : baseOffset, wide, base))
        return false;
    if (wide && wideSuffixOffset != 0) {
        if (!linkInfoText(info, wideSuffixOffset, true, suffix))
            return false;
    } else if (!linkInfoText(info, suffixOffset, false, suffix)) {
        return false;
    }
    path = base + suffix;
    return true;
}

// The target path and description of a link file's bytes.
bool parseLink(std::string_view bytes, std::wstring& path, std::wstring& description) {
    LinkReader r(bytes);
    uint32_t headerSize, flags;
    GUID clsid;
    if (!r.u32(headerSize) || headerSize != kHeaderSize || !r.guid(clsid) ||
        clsid != CLSID_ShellLink || !r.u32(flags) || !r.skip(kHeaderSize - 24))
        return false;
    if (flags & kHasLinkTargetIdList) {
        uint16_t listSize;
        if (!r.u16(listSize) || !r.skip(listSize))
            return false;
    }
    path.clear();
    if (flags & kHasLinkInfo) {
        // The structure's size is its first field.
        LinkReader peek = r;
        uint32_t infoSize;
        std::string_view info;
        if (!peek.u32(infoSize) || !r.take(infoSize, info) || !readLinkInfo(info, path))
            return false;
    }
    description.clear();
    for (uint32_t stringFlag : kStringFlags) {
        if (!(flags & stringFlag))
            continue;
        uint16_t count;
        std::string_view text;
        const bool wide = flags & kIsUnicode;
        if (!r.u16(count) || !r.take(size_t(count) * (wide ? 2 : 1), text))
            return false;
        if (stringFlag == kHasName)
            description = wide ? fromUtf16leBytes(text) : ansiToWide(text);
    }
    return true;
}

// The bytes of a link to `path` with `description`.
std::string encodeLink(const std::wstring& path, const std::wstring& description) {
    uint32_t flags = kIsUnicode;
    if (!path.empty())
        flags |= kHasLinkInfo;
    if (!description.empty())
        flags |= kHasName;

    LinkWriter out;
    out.u32(kHeaderSize);
    out.guid(CLSID_ShellLink);
    out.u32(flags);
    out.u32(0);     // file attributes of the target: not known
    out.zeros(24);  // its creation, access and write times
    out.u32(0);     // its size
    out.u32(0);     // icon index
    out.u32(kShowNormal);
    out.u16(0);     // hot key
    out.zeros(10);  // reserved

    if (!path.empty()) {
        const std::string ansi = wideToAnsi(path);
        const std::u16string wide = toUtf16(path);
        // A fixed drive without a label: the VolumeID the local path needs.
        constexpr uint32_t volumeSize = 0x11;
        const uint32_t volumeOffset = kLinkInfoHeaderSize;
        const uint32_t baseOffset = volumeOffset + volumeSize;
        const uint32_t suffixOffset = baseOffset + uint32_t(ansi.size()) + 1;
        const uint32_t wideBaseOffset = suffixOffset + 1;
        const uint32_t wideSuffixOffset = wideBaseOffset + uint32_t(wide.size() + 1) * 2;
        const uint32_t infoSize = wideSuffixOffset + 2;
        out.u32(infoSize);
        out.u32(kLinkInfoHeaderSize);
        out.u32(kVolumeIdAndLocalBasePath);
        out.u32(volumeOffset);
        out.u32(baseOffset);
        out.u32(0); // no network location
        out.u32(suffixOffset);
        out.u32(wideBaseOffset);
        out.u32(wideSuffixOffset);
        out.u32(volumeSize);
        out.u32(kDriveFixed);
        out.u32(0);    // drive serial number
        out.u32(0x10); // the label follows
        out.zeros(1);  // empty label
        out.raw(ansi);
        out.zeros(2); // its terminator, then an empty suffix
        out.utf16(wide);
        out.zeros(4); // its terminator, then an empty suffix
    }
    if (!description.empty()) {
        const std::u16string wide = toUtf16(description);
        out.u16(uint16_t(wide.size()));
        out.utf16(wide);
    }
    out.u32(0); // terminal block
    return std::move(out.bytes());
}

// Copies `text` into a caller's buffer of `cch` characters, cut to fit.
HRESULT copyLinkText(const std::wstring& text, LPWSTR buffer, int cch) {
    if (!buffer || cch < 1)
        return E_INVALIDARG;
    const size_t n = std::min(text.size(), size_t(cch) - 1);
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return S_OK;
}

class ShellLinkObject : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                        public ATL::CComCoClass<ShellLinkObject, &CLSID_ShellLink>,
                        public IShellLinkW,
                        public IPersistFile {
public:
    BEGIN_COM_MAP(ShellLinkObject)
    COM_INTERFACE_ENTRY(IShellLinkW)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
    END_COM_MAP()

    virtual ~ShellLinkObject() = default;

    // IShellLinkW
    HRESULT STDMETHODCALLTYPE GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd,
                                      DWORD) override {
        if (pfd)
            std::memset(pfd, 0, sizeof *pfd);
        HRESULT hr = copyLinkText(path_, pszFile, cch);
        return FAILED(hr) ? hr : path_.empty() ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR pszName, int cch) override {
        return copyLinkText(description_, pszName, cch);
    }
    HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR pszName) override {
        return setLinkText(description_, pszName, INFOTIPSIZE);
    }
    HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR pszFile) override {
        return setLinkText(path_, pszFile, MAX_PATH);
    }

    // IPersistFile
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
        if (!pClassID)
            return E_POINTER;
        *pClassID = CLSID_ShellLink;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD) override {
        if (!pszFileName)
            return E_INVALIDARG;
        HANDLE file = CreateFileW(pszFileName, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return HRESULT_FROM_WIN32(GetLastError());
        std::string bytes;
        const DWORD size = GetFileSize(file, nullptr);
        bool read = size != INVALID_FILE_SIZE && size <= kLargestLinkFile;
        if (read) {
            bytes.resize(size);
            DWORD got = 0;
            read = ReadFile(file, bytes.data(), size, &got, nullptr) && got == size;
        }
        CloseHandle(file);
        std::wstring path, description;
        if (!read || !parseLink(bytes, path, description))
            return E_FAIL;
        path_ = std::move(path);
        description_ = std::move(description);
        current_ = pszFileName;
        dirty_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) override {
        const std::wstring name = pszFileName ? pszFileName : current_;
        if (name.empty())
            return E_INVALIDARG;
        const std::string bytes = encodeLink(path_, description_);
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return HRESULT_FROM_WIN32(GetLastError());
        DWORD written = 0;
        const BOOL ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(file);
        if (!ok)
            return HRESULT_FROM_WIN32(error);
        if (fRemember || !pszFileName) {
            current_ = name;
            dirty_ = false;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) override {
        if (!ppszFileName)
            return E_POINTER;
        *ppszFileName = nullptr;
        if (current_.empty())
            return S_FALSE;
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((current_.size() + 1) * sizeof(OLECHAR)));
        if (!copy)
            return E_OUTOFMEMORY;
        std::wmemcpy(copy, current_.c_str(), current_.size() + 1);
        *ppszFileName = copy;
        return S_OK;
    }

    // Not simulated.
    HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR, int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR, int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHotkey(WORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetHotkey(WORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetShowCmd(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetShowCmd(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR, int, int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR, int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override { return E_NOTIMPL; }

private:
    // Keeps `text` in `field` when it is shorter than `limit` characters.
    HRESULT setLinkText(std::wstring& field, LPCWSTR text, size_t limit) {
        if (!text || std::wcslen(text) >= limit)
            return E_INVALIDARG;
        field = text;
        dirty_ = true;
        return S_OK;
    }
    std::wstring path_;
    std::wstring description_;
    std::wstring current_; // the file loaded, or saved with fRemember
    bool dirty_ = false;
};

} // namespace

namespace com_internal {

bool systemClassObject(REFCLSID clsid, REFIID riid, void** ppv, HRESULT* result) {
    if (clsid != CLSID_ShellLink)
        return false;
    *result = ShellLinkObject::GetClassObject(riid, ppv);
    return true;
}

} // namespace com_internal
} // namespace win32
