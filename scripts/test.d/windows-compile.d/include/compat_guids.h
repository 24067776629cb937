// compat's GUID helpers for the Windows compile check, given to every C++
// source before anything else: OSTWICK_COM_UUID ties an interface to its IID
// and DEFINE_GUID_CONSTANT names a GUID, both from the GUID's text, here on
// mingw-w64's __uuidof machinery (__mingw_uuidof_s, as __CRT_UUID_DECL
// specialises it). Includes nothing: GUID, IID and the templates are those of
// the Windows headers the source includes before it uses a macro.
#pragma once

#ifdef __cplusplus
namespace ostwick_windows_check {
constexpr unsigned hexDigit(char c) {
    return c >= '0' && c <= '9'   ? unsigned(c - '0')
           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                  : throw "not a hexadecimal digit";
}
constexpr unsigned long hexField(const char* s, int digits) {
    unsigned long v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v << 4) | hexDigit(s[i]);
    return v;
}
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as a GUID, at compile time.
template <class G> constexpr G parseGuid(const char (&s)[37]) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        throw "malformed GUID";
    G g{};
    g.Data1 = hexField(s, 8);
    g.Data2 = static_cast<unsigned short>(hexField(s + 9, 4));
    g.Data3 = static_cast<unsigned short>(hexField(s + 14, 4));
    g.Data4[0] = static_cast<unsigned char>(hexField(s + 19, 2));
    g.Data4[1] = static_cast<unsigned char>(hexField(s + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<unsigned char>(hexField(s + 24 + 2 * i, 2));
    return g;
}
} // namespace ostwick_windows_check

#define OSTWICK_COM_UUID(type, text)                                                               \
    extern "C++" {                                                                                 \
    template <> struct __mingw_uuidof_s<type> {                                                    \
        static constexpr IID __uuid_inst = ::ostwick_windows_check::parseGuid<IID>(text);          \
    };                                                                                             \
    template <> constexpr const GUID& __mingw_uuidof<type>() {                                     \
        return __mingw_uuidof_s<type>::__uuid_inst;                                                \
    }                                                                                              \
    template <> constexpr const GUID& __mingw_uuidof<type*>() {                                    \
        return __mingw_uuidof_s<type>::__uuid_inst;                                                \
    }                                                                                              \
    }                                                                                              \
    static_assert(true)

#define DEFINE_GUID_CONSTANT(name, text)                                                           \
    inline constexpr GUID name = ::ostwick_windows_check::parseGuid<GUID>(text)
#endif
