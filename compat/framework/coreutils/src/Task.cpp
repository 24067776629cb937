// fennic::Task: its description.
#include <fennic/Task.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <typeinfo>

namespace fennic {

Task::~Task() = default;

std::string Task::toString() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::ostringstream text;
    text << (status == 0 && demangled ? demangled : mangled) << " [" << std::uppercase << std::hex
         << std::setfill('0') << std::setw(sizeof(void*) * 2)
         << reinterpret_cast<std::uintptr_t>(this) << "]";
    std::free(demangled);
    return text.str();
}

} // namespace fennic
