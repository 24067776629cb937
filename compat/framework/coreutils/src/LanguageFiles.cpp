// Language codes of the client's text files and resources.
#include <pellumutils/LanguageFiles.h>

namespace pellumutils {

std::wstring getLanguageCode(LANGID language) {
    // Languages told apart by their sublanguage first.
    switch (language) {
    case 0x0416:
        return L"PT-BR";
    case 0x0816:
        return L"PT-PT";
    case 0x0404:
    case 0x0c04:
    case 0x1404:
        return L"ZH-TW";
    case 0x0804:
    case 0x1004:
        return L"ZH-CN";
    default:
        break;
    }
    switch (PRIMARYLANGID(language)) {
    case 0x01:
        return L"AR";
    case 0x05:
        return L"CS";
    case 0x06:
        return L"DA";
    case 0x07:
        return L"DE";
    case 0x08:
        return L"EL";
    case 0x0a:
        return L"ES";
    case 0x0b:
        return L"FI";
    case 0x0c:
        return L"FR";
    case 0x0d:
        return L"HE";
    case 0x10:
        return L"IT";
    case 0x11:
        return L"JP";
    case 0x12:
        return L"KO";
    case 0x13:
        return L"NL";
    case 0x14:
        return L"NB";
    case 0x15:
        return L"PL";
    case 0x16:
        return L"PT-BR";
    case 0x19:
        return L"RU";
    case 0x1d:
        return L"SV";
    case 0x1f:
        return L"TR";
    case 0x04:
        return L"ZH-CN";
    default:
        return L"EN";
    }
}

std::wstring getLanguageFileName(LANGID language, const std::wstring& name) {
    return name + L"_" + getLanguageCode(language);
}

} // namespace pellumutils
