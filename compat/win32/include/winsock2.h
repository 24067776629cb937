// <winsock2.h>: Windows Sockets 2. The system calls none of its functions
// directly; libcurl's headers include it on Windows, where it must come
// before <windows.h>, so modules that use libcurl include it first.
#pragma once
