// Click2XPluginFacade: what the extension provider asks of the plugin that
// starts it. The provider calls it from its own threads and depends on the
// order of the virtual operations and on getFacadeVersion answering 4.
#pragma once

#include <memory>
#include <string>
#include <vector>

// A piece of the provider's work that the plugin runs on its user-interface
// thread (its second virtual operation).
class Executable {
public:
    virtual ~Executable() = default;
    virtual void execute() = 0;
};

class Click2XPluginFacade {
public:
    virtual ~Click2XPluginFacade() = default;
    // One call with every number of the list.
    virtual void startConference(std::vector<std::string>& numbers) = 0;
    virtual void startCall(std::string& number) = 0;
    virtual long forwardRequest(long first, long second) = 0;
    virtual long forwardListRequest(long value) = 0;
    virtual void reserved1(long value) = 0;
    virtual void reserved2(long value) = 0;
    virtual void runOnMainThread(std::shared_ptr<Executable> work) = 0;
    // Returns once the work has run on the user-interface thread.
    virtual void runOnMainThreadAndWait(std::shared_ptr<Executable> work) = 0;
    virtual int getFacadeVersion() = 0;
};

// The facade version the provider expects.
inline constexpr int kClick2XPluginFacadeVersion = 4;
