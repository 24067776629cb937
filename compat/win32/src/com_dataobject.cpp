// Releasing storage media handed over through IDataObject.
#include <win32/com_dataobject.h>

WIN32_API void ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (!pmedium)
        return;
    if (pmedium->pUnkForRelease) {
        // The owner frees the data when its reference goes.
        pmedium->pUnkForRelease->Release();
    } else if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal) {
        GlobalFree(pmedium->hGlobal);
    } else if (pmedium->tymed == TYMED_ISTREAM || pmedium->tymed == TYMED_ISTORAGE) {
        if (pmedium->pstm)
            reinterpret_cast<IUnknown*>(pmedium->pstm)->Release();
    }
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}
