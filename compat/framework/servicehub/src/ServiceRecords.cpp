// The services' records.
#include <FennicUnified/ServiceRecords.h>

#include <algorithm>

namespace FennicUnified {

ServiceRecords& ServiceRecords::instance() {
    // Allocated once and never deleted, so its destructor never runs and records stay usable from
    // other static objects' destructors at exit. The local static's initialisation is thread-safe.
    static auto* records = new ServiceRecords;
    return *records;
}

void ServiceRecords::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> ServiceRecords::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Matches with starts_with, so an empty prefix returns every line. The result is a copy taken
// under the lock.
std::vector<std::string> ServiceRecords::find(const std::string& prefix) const {
    std::vector<std::string> found;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.starts_with(prefix))
            found.push_back(line);
    }
    return found;
}

// Every line, the last one included, ends with a newline; with no records the text is empty.
std::string ServiceRecords::text() const {
    std::string text;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        text += line + "\n";
    return text;
}

void ServiceRecords::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace FennicUnified
