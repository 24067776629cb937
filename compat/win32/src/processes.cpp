// Processes: this one, others found through /proc, and children started with CreateProcessW.
#include <windows.h>

#include <unistd.h>

#include "internal/object.h"

namespace win32 {

namespace {
class CurrentProcess : public Waitable {
public:
    Taken tryTake() override { return Taken::No; }
    std::atomic<uint32_t>* wakeWord() override { return &never_; }

private:
    std::atomic<uint32_t> never_{0};
};
}  // namespace

std::shared_ptr<Object> currentProcessObject() {
    static auto* self = new std::shared_ptr<Object>(std::make_shared<CurrentProcess>());
    return *self;
}

}  // namespace win32

DWORD WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }
