// Localised texts: the toolkit's loaded messages, then the string table.
#include <addinkit/QwilLocalizationHelper.h>

#include <qwil/Qwil.h>
#include <torvicoreutils/StringConversion.h>

std::wstring QwilLocalizationHelper::Text(HMODULE module, UINT id) {
    std::wstring text;
    if (AT::CQwilApp::MessageText(id, &text))
        return text;
    LPCWSTR table = nullptr;
    int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&table), 0);
    return length > 0 && table ? std::wstring(table, size_t(length)) : std::wstring();
}

std::wstring QwilLocalizationHelper::Fill(const std::wstring& format,
                                          const std::wstring_view* values, size_t count) {
    std::wstring out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            if (format[i + 1] == L'%') {
                out.push_back(L'%');
                ++i;
                continue;
            }
            if (format[i + 1] == L's' && next < count) {
                out.append(values[next++]);
                ++i;
                continue;
            }
        }
        out.push_back(format[i]);
    }
    return out;
}

std::string QwilLocalizationHelper::GetLocalizedString(HMODULE module, UINT id) {
    return TorviCoreUtils::StringConversion::toUtf8(Text(module, id));
}
