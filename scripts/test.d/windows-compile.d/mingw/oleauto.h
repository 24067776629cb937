// mingw-w64's <oleauto.h>, with the per-user type library registration of
// OLE Automation (oleaut32, Windows Vista SP1 and later), which version 10 of
// its headers does not declare. Declared from the documented signatures.
#pragma once

#include_next <oleauto.h>

WINOLEAUTAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
WINOLEAUTAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum,
                                      LCID lcid, SYSKIND syskind);
