// The bridge's utilities: Lync presence test and address helpers.
#include "Utils.h"

#include "BridgeLog.h"

#include <cwctype>

namespace LyncBridge {

namespace {

FennicLogger* const s_utilsLogger = FennicLogger_getLogger("LyncBridge::Utils");
const char* const kSource = "src\\Utils";

} // namespace

FennicLogger* utilsLogger() {
    return s_utilsLogger;
}

bool isLyncUpAndRunning() {
    if (!isProcessRunning("communicator.exe") && !isProcessRunning("lync.exe"))
        return false;
    DWORD value = 0;
    HKEY key = nullptr;
    long status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0,
                                KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        status = readUpAndRunningValue(key, &value);
        RegCloseKey(key);
    }
    if (status != 0) {
        BRIDGE_DEBUG(s_utilsLogger, kSource, "LyncBridge::isLyncUpAndRunning",
                     "ReadReg exited with error: '" << status << "'. Assuming lync not running.");
        return false;
    }
    return value == 2;
}

bool hasSipPrefix(const std::wstring& address) {
    if (address.size() <= 3 || address[3] != L':')
        return false;
    static const wchar_t kPrefix[] = L"sip:";
    for (size_t i = 0; i < 4; ++i)
        if (static_cast<wchar_t>(std::towlower(address[i])) != kPrefix[i])
            return false;
    return true;
}

bool isPhoneNumber(const std::wstring& address) {
    // The whole text must be a number: an optional '+', a digit, then digits
    // and the separators a written number uses (blank, parentheses, hyphen),
    // so "555-1234" and "+1 (555) 123-4567" are numbers while an address
    // that merely begins with digits ("12345@corp.com") is not.
    const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    const size_t first = !address.empty() && address[0] == L'+' ? 1 : 0;
    if (first >= address.size() || !digit(address[first]))
        return false;
    for (size_t i = first + 1; i < address.size(); ++i) {
        const wchar_t c = address[i];
        if (!digit(c) && c != L' ' && c != L'(' && c != L')' && c != L'-')
            return false;
    }
    return true;
}

std::wstring toUri(const std::wstring& address) {
    if (isPhoneNumber(address))
        return L"tel:" + address;
    if (hasSipPrefix(address))
        return address;
    return L"sip:" + address;
}

HRESULT getContactInformations(OCOM::IContact* contact, BSTR* uri, VARIANT* activity,
                               VARIANT* availability) {
    const char* function = "LyncBridge::getContactInformations";
    if (!contact || FAILED(contact->get_Uri(uri))) {
        BRIDGE_WLOG(s_utilsLogger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire uri for contact.");
        return E_FAIL;
    }
    if (FAILED(contact->GetContactInformation(OCOM::ucActivity, activity))) {
        BRIDGE_WLOG(s_utilsLogger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire activity for contact.");
        return E_FAIL;
    }
    if (FAILED(contact->GetContactInformation(OCOM::ucAvailability, availability))) {
        BRIDGE_WLOG(s_utilsLogger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire availability for contact.");
        return E_FAIL;
    }
    return S_OK;
}

} // namespace LyncBridge
