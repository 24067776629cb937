// The click-to-call object's supports: the alive check, the localised texts
// of its message box, and the logging bridge to the client's logs.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

namespace clicktocall {

inline constexpr const wchar_t* kSemaphoreName = L"Global\\Korvane.ClickToCall";
inline constexpr const wchar_t* kProviderProgId =
    L"Korvane.Uc.NemraExtensionProvider.LocalServer.NemraExtensionProvider";
inline constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\korvane\\clicktocall";
inline constexpr const wchar_t* kLoggingValue = L"Enable_C2CLogging";
inline constexpr const wchar_t* kInstallKey =
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\Click To Call";

// 0 when the client runs (its semaphore exists), E_FAIL otherwise.
HRESULT CheckSemaphore();

// The satellite files to try, in order, for the install folder (quotes
// already stripped) and the locale's language and country names.
std::vector<std::wstring> SatelliteCandidates(const std::wstring& installDir,
                                              const std::wstring& language,
                                              const std::wstring& country);
// The install folder with one leading and one trailing quote removed.
std::wstring StripQuotes(std::wstring text);
// The first candidate that can be opened, loaded as a data file; null when
// none can (or the install folder is unknown).
HMODULE LoadSatelliteModuleFor(const std::wstring& language, const std::wstring& country);
// As above for the user's default locale (else the system's).
HMODULE LoadSatelliteModule();

// Texts 101 (message) and 102 (caption) of the satellite; the satellite is
// freed with the object.
class LocalizedErrorTexts {
public:
    LocalizedErrorTexts();
    ~LocalizedErrorTexts();
    LocalizedErrorTexts(const LocalizedErrorTexts&) = delete;
    LocalizedErrorTexts& operator=(const LocalizedErrorTexts&) = delete;

    // New BSTRs: the text, null when the satellite lacks it, empty when no
    // satellite was loaded.
    BSTR message() const { return copy(message_); }
    BSTR caption() const { return copy(caption_); }

private:
    BSTR copy(BSTR text) const;
    bool loaded_ = false;
    HMODULE module_ = nullptr;
    BSTR message_ = nullptr;
    BSTR caption_ = nullptr;
};

// UTF-8 text to and from wide text.
std::string ToUtf8(const wchar_t* text, std::size_t length);
std::string ToUtf8(BSTR text);
BSTR Utf8ToBstr(const std::string& text);

// Sends a line to the client's logger once logging is switched on and the
// client runs; a non-zero code when there is no logger.
void InitLog();
HRESULT ClickToCallLog(long level, const char* file, long line, const char* function,
                       const std::string& text);
// Drops the logger (the module's end).
void ReleaseLogger();

// The path of the module this code is part of.
std::wstring ModulePath();

// An instance of the provider's local server asked for `iid`; null when any
// step fails.
void* CreateFromProvider(REFIID iid);

} // namespace clicktocall
