// The Do not disturb hand-over task.
#include "UpdateOstwickDND.h"

#include <FennicUnified/Services.h>

#include <string>
#include <utility>

namespace FennicUnified {

UpdateOstwickDND::UpdateOstwickDND(bool dnd, std::shared_ptr<ConfigService> configService)
    : dnd(dnd), configService(std::move(configService)) {}

void UpdateOstwickDND::execute() {
    if (!configService)
        return;
    std::wstring key = L"LyncDND";
    std::wstring value = dnd ? L"true" : L"false";
    configService->setConfigValue(key, value);
}

} // namespace FennicUnified
