// A stand-in program named "lync" for the process tests: lync <exit code> <milliseconds to live>.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    int code = argc > 1 ? std::atoi(argv[1]) : 0;
    int milliseconds = argc > 2 ? std::atoi(argv[2]) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return code;
}
