// LocalizedStrings.cpp - string lookup in the remembered language.
#include "LocalizedStrings.h"

#include "AgentText.h"

#include <atomic>

namespace {

// Holds 0 until setLocalizedStringLanguage stores a language. It is atomic because the tray's
// thread and the COM workers may read it while another thread changes it.
std::atomic<LANGID> g_stringLanguage{0};

// Entry `index` (0 to 15) of a string block: sixteen entries, each a
// 16-bit length followed by that many UTF-16 units, little-endian. False
// when the block ends early.
bool stringOfBlock(const unsigned char* block, DWORD size, unsigned index, std::wstring& text) {
    const unsigned char* at = block;
    const unsigned char* const end = block + size;
    // Walks the entries from the first one. Each entry's length is checked against the bytes left
    // before the entry is read or skipped, so a block that is cut short gives false instead of
    // reading past its end.
    for (unsigned entry = 0;; ++entry) {
        if (end - at < 2)
            return false;
        // The two bytes form a little-endian count of UTF-16 units. For example, bytes 05 00 give
        // a length of 5, which needs 10 more bytes.
        const size_t length = static_cast<size_t>(at[0] | at[1] << 8);
        at += 2;
        if (static_cast<size_t>(end - at) < 2 * length)
            return false;
        // An entry of length 0 gives an empty text and true. The caller then returns that empty
        // text and does not fall back to LoadStringW.
        if (entry == index) {
            std::u16string units(length, u'\0');
            for (size_t k = 0; k < length; ++k)
                units[k] = static_cast<char16_t>(at[2 * k] | at[2 * k + 1] << 8);
            text = dovrelsettings::utf16ToWide(units.data(), units.size());
            return true;
        }
        at += 2 * length;
    }
}

} // namespace

void setLocalizedStringLanguage(LANGID language) {
    g_stringLanguage.store(language);
}

LANGID localizedStringLanguage() {
    return g_stringLanguage.load();
}

std::wstring loadLocalizedString(UINT id) {
    HMODULE program = GetModuleHandleW(nullptr);
    // A string table keeps 16 strings per block, and blocks are numbered from 1. For example,
    // IDS_TRAY_TIP (110) is entry 110 % 16 = 14 of block 110 / 16 + 1 = 7.
    HRSRC block = FindResourceExW(program, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1),
                                  g_stringLanguage.load());
    if (block) {
        HGLOBAL loaded = LoadResource(program, block);
        const void* bytes = loaded ? LockResource(loaded) : nullptr;
        std::wstring text;
        if (bytes && stringOfBlock(static_cast<const unsigned char*>(bytes),
                                   SizeofResource(program, block), id % 16, text))
            return text;
    }
    const WCHAR* text = nullptr;
    // With a buffer length of 0, LoadStringW stores a read-only pointer into the resource and
    // returns its length. That text is not null-terminated, so the returned length bounds the
    // copy.
    const int length = LoadStringW(program, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length > 0 && text)
        return std::wstring(text, static_cast<size_t>(length));
    return std::wstring();
}
