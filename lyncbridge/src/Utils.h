// The bridge's small helpers: whether the Lync client is up and running, the
// process and registry reads under that test, the address helpers, and the
// read of a contact's address, activity and availability.
#pragma once

#include "ProcessCheck.h"

#include <lync/OCOM.h>
#include <windows.h>

#include <string>

namespace LyncBridge {

// A Lync process ("communicator.exe" or "lync.exe") runs and Lync's
// "UpAndRunning" under HKCU "Software\IM Providers\Communicator" is 2.
bool isLyncUpAndRunning();

// More than three characters and the first four are "sip:" in any case.
bool hasSipPrefix(const std::wstring& address);
// The whole address is a phone number: digits with an optional leading '+',
// optionally followed by " (area) digits-digits".
bool isPhoneNumber(const std::wstring& address);
// "tel:" + a phone number; an address with "sip:" unchanged; otherwise
// "sip:" + the address.
std::wstring toUri(const std::wstring& address);

// Reads a contact's address, activity (type 7) and availability (type 0)
// into the outputs, which the caller frees. S_OK, or E_FAIL at the first
// failed read.
HRESULT getContactInformations(OCOM::IContact* contact, BSTR* uri, VARIANT* activity,
                               VARIANT* availability);

} // namespace LyncBridge
