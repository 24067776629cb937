// A program with a wWinMain: writes the command line it is given, UTF-8, to
// the file $ENTRY_ECHO_FILE and ends with 7, while a thread of its own still
// works; its static destructor adds a line to the file that says whether
// that thread still worked then.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

std::atomic<unsigned long> g_work{0};

struct DestructorWitness {
    ~DestructorWitness() {
        const unsigned long before = g_work.load();
        Sleep(50);
        const bool working = g_work.load() != before;
        if (const char* file = std::getenv("ENTRY_ECHO_FILE"))
            std::ofstream(file, std::ios::app)
                << "\nstatic destructors ran " << (working ? "beside a working thread" : "after it stopped");
    }
} g_witness;

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
    std::thread([] {
        for (;;) {
            g_work.fetch_add(1, std::memory_order_relaxed);
            Sleep(1);
        }
    }).detach();
    // At work, past its start, when the program ends.
    for (int waited = 0; g_work.load() < 3 && waited < 30000; ++waited)
        Sleep(1);
    {
        std::ofstream file(std::getenv("ENTRY_ECHO_FILE"), std::ios::binary);
        int length = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, nullptr, 0, nullptr, nullptr);
        std::string text(length > 0 ? length - 1 : 0, '\0');
        WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, text.data(), length, nullptr, nullptr);
        file << text;
    }
    bool sane = instance == GetModuleHandleW(nullptr) && !previous && show == SW_SHOWDEFAULT;
    return sane ? 7 : 1;
}
