// FennicUnified::UpdateOstwickDND: the task that hands Lync's Do not disturb
// state to the framework's configuration ("LyncDND").
#pragma once

#include <fennic/Task.h>

#include <memory>

namespace FennicUnified {

class ConfigService;

class UpdateOstwickDND : public fennic::Task {
public:
    UpdateOstwickDND(bool dnd, std::shared_ptr<ConfigService> configService);
    // Sets "LyncDND" to "true" or "false"; nothing without a configuration
    // service.
    void execute() override;

private:
    const bool dnd;
    const std::shared_ptr<ConfigService> configService;
};

} // namespace FennicUnified
