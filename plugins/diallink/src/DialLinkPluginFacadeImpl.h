// DialLinkPluginFacadeImpl: the facade the click-to-call plugin hands the
// extension provider. Calls and forwarded requests go straight to the plugin
// runtime on the caller's thread; work for the user-interface thread goes
// through the core utilities' main-thread dispatch.
#pragma once

#include <nemra/Click2XPluginFacade.h>

struct IPellumPluginHost;

class DialLinkPluginFacadeImpl : public Click2XPluginFacade {
public:
    explicit DialLinkPluginFacadeImpl(IPellumPluginHost* host);

    void startConference(std::vector<std::string>& numbers) override;
    void startCall(std::string& number) override;
    long forwardRequest(long first, long second) override;
    long forwardListRequest(long value) override;
    void reserved1(long value) override;
    void reserved2(long value) override;
    void runOnMainThread(std::shared_ptr<Executable> work) override;
    void runOnMainThreadAndWait(std::shared_ptr<Executable> work) override;
    int getFacadeVersion() override;

private:
    IPellumPluginHost* host_;
};
