// Icons of a module's resources.
#include <addinart/IconsUtils.h>

namespace addinart {

HICON IconsUtils::GetResourceIcon(HINSTANCE module, unsigned id, int size) {
    if (size != Small && size != Large)
        return nullptr;
    int cx = GetSystemMetrics(size == Large ? SM_CXICON : SM_CXSMICON);
    int cy = GetSystemMetrics(size == Large ? SM_CYICON : SM_CYSMICON);
    return static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, LR_SHARED));
}

} // namespace addinart
