// The plugin utilities' localisation helper: texts by number from a
// plugin's module, in the user interface language.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#if defined(ADDINKIT_BUILDING)
#define ADDINKIT_API __attribute__((visibility("default")))
#else
#define ADDINKIT_API
#endif

class ADDINKIT_API QwilLocalizationHelper {
public:
    // Text `id`: the loaded language's message table (qwil_dll), else the
    // module's string table; empty when neither has it. Each "%s" takes the
    // next argument, "%%" is a '%'; any other '%' stays as it is, and a
    // "%s" without an argument is left in place. The arguments are never
    // read as formats themselves.
    template <class... Args>
    static std::wstring GetLocalizedCString(HMODULE module, UINT id, const Args&... args) {
        const std::wstring_view values[] = {std::wstring_view(args)..., std::wstring_view()};
        return Fill(Text(module, id), values, sizeof...(Args));
    }
    // The same text without arguments, in UTF-8.
    static std::string GetLocalizedString(HMODULE module, UINT id);

    static std::wstring Text(HMODULE module, UINT id);
    static std::wstring Fill(const std::wstring& format, const std::wstring_view* values,
                             size_t count);
};
