// Test hook folders: copies of the fake hook program under the hook
// programs' names, and what they recorded of their starts.
#pragma once

#include <string>
#include <vector>

namespace overlaptest {

class HookFolder {
public:
    // A new empty folder on the test's machine.
    HookFolder();
    // Ends the fakes still running.
    ~HookFolder();
    HookFolder(const HookFolder&) = delete;
    HookFolder& operator=(const HookFolder&) = delete;

    // Puts the fake in as `file` ("x32HookRelay.exe"); it stays running, or
    // ends at once when `exits`.
    void install(const std::string& file, bool exits = false);
    const std::string& path() const { return path_; }
    std::wstring widePath() const { return std::wstring(path_.begin(), path_.end()); }

    // The file names of the started fakes, in name order (fakes started
    // together record themselves in any order), once every fake that runs
    // has recorded itself (bounded wait).
    std::vector<std::string> starts() const;
    // Waits (bounded) until `count` starts are recorded; then as starts().
    std::vector<std::string> startsOnce(size_t count) const;
    // Tells every fake to end and waits (bounded) until none runs.
    void quit();

private:
    std::string path_;
};

} // namespace overlaptest
