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

// System-wide settings of the user's session. The simulated machine keeps
// them for the session only (a file of the runtime folder, shared by the
// session's processes, never the profile): minimize/restore animation, menu
// animation, tooltip animation and tooltip fading, all on at first. The
// SPIF_ flags are accepted; nothing is written to a profile or broadcast.
#define SPI_GETANIMATION 0x0048
#define SPI_SETANIMATION 0x0049
#define SPI_GETMENUANIMATION 0x1002
#define SPI_SETMENUANIMATION 0x1003
#define SPI_GETTOOLTIPANIMATION 0x1016
#define SPI_SETTOOLTIPANIMATION 0x1017
#define SPI_GETTOOLTIPFADE 0x1018
#define SPI_SETTOOLTIPFADE 0x1019
#define SPIF_UPDATEINIFILE 0x0001
#define SPIF_SENDCHANGE 0x0002

typedef struct tagANIMATIONINFO {
    UINT cbSize;
    int iMinAnimate;
} ANIMATIONINFO, *LPANIMATIONINFO;

// SPI_GETANIMATION/SPI_SETANIMATION: pvParam points to an ANIMATIONINFO
// whose cbSize, like uiParam, is sizeof(ANIMATIONINFO). The other GETs
// write a BOOL to pvParam; their SETs take the BOOL as pvParam itself.
// Other actions fail with ERROR_INVALID_PARAMETER.
WIN32_API BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam,
                                            UINT fWinIni);
