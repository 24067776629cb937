// FennicUnified::ServiceRecords: what the services were asked to do, one text
// line per request ("<Service>.<operation> <details>"), so tests and the
// plugin runtime's control channel can read it back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace FennicUnified {

class ServiceRecords {
public:
    static ServiceRecords& instance();

    void add(std::string line);
    std::vector<std::string> lines() const;
    // Lines that begin with the prefix.
    std::vector<std::string> find(const std::string& prefix) const;
    std::string text() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace FennicUnified
