// The names of the machine and its user: the logged-on user's account name
// and the computer's names (the DNS domain it belongs to).
//
// The simulated machine takes them from machine.conf: "user.name" (else the
// account that runs the process) and "computer.dnsdomain" (else none: the
// computer is outside any domain). See <win32/control.h>.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define UNLEN 256

typedef enum _COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
} COMPUTER_NAME_FORMAT;

// The user name with its terminator; *size is in WCHARs, the terminator
// included, on success and on failure (ERROR_INSUFFICIENT_BUFFER: the size
// needed).
WIN32_API BOOL WINAPI GetUserNameW(LPWSTR buffer, LPDWORD size);
// The name in the ANSI code page. On success *size is the length without the
// terminator; when it does not fit, ERROR_MORE_DATA and the size needed with
// the terminator. A computer outside any domain has an empty DNS domain.
// Only the DNS formats (hostname, domain, fully qualified, and their physical
// twins) are served; the others fail with ERROR_INVALID_PARAMETER.
WIN32_API BOOL WINAPI GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size);
WIN32_API BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
