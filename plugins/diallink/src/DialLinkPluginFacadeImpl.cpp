// The click-to-call plugin's facade for the extension provider.
#include "DialLinkPluginFacadeImpl.h"

#include <addinhost/IPellumPluginHost.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <string>

namespace {

const wchar_t kForwardTarget[] = L"OUTLOOK";

// One contact record per number, each with only its "PhoneNumber" property.
std::shared_ptr<PellumSelectionContextStruct> callContext(const std::vector<std::string>& numbers) {
    auto context = std::make_shared<PellumSelectionContextStruct>();
    for (const std::string& number : numbers) {
        auto record = std::make_unique<PellumContactRecord>();
        record->setProperty(L"PhoneNumber", pellumutils::toWideString(number).c_str());
        context->contacts.push_back(std::move(record));
    }
    return context;
}

// The forwarded values travel as their decimal text.
std::wstring valueText(long value) {
    return std::to_wstring(value);
}

} // namespace

DialLinkPluginFacadeImpl::DialLinkPluginFacadeImpl(IPellumPluginHost* host) : host_(host) {}

void DialLinkPluginFacadeImpl::startConference(std::vector<std::string>& numbers) {
    if (host_)
        host_->startCallsForSelection(callContext(numbers), 0);
}

void DialLinkPluginFacadeImpl::startCall(std::string& number) {
    if (host_)
        host_->startCallsForSelection(callContext({number}), 0);
}

long DialLinkPluginFacadeImpl::forwardRequest(long first, long second) {
    if (!host_)
        return E_POINTER;
    return host_->forwardRequest(kForwardTarget, valueText(first).c_str(),
                                 valueText(second).c_str());
}

long DialLinkPluginFacadeImpl::forwardListRequest(long value) {
    if (!host_)
        return E_POINTER;
    return host_->forwardListRequest(kForwardTarget, valueText(value).c_str(), {});
}

void DialLinkPluginFacadeImpl::reserved1(long) {}

void DialLinkPluginFacadeImpl::reserved2(long) {}

void DialLinkPluginFacadeImpl::runOnMainThread(std::shared_ptr<Executable> work) {
    if (!work)
        return;
    // The posted function is this library's code and may run after the
    // plugin's end.
    pellum::pinModule();
    TorviCoreUtils::WindowsMessageQueueHelper::dispatchForExecutionTr1([work] { work->execute(); });
}

void DialLinkPluginFacadeImpl::runOnMainThreadAndWait(std::shared_ptr<Executable> work) {
    if (!work)
        return;
    TorviCoreUtils::WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1(
        [work] { work->execute(); });
}

int DialLinkPluginFacadeImpl::getFacadeVersion() {
    return kClick2XPluginFacadeVersion;
}
