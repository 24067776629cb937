// Notifiers and the services' records.
#include <FennicUnified/Notifier.h>
#include <FennicUnified/ServiceRecords.h>

#include <algorithm>

namespace FennicUnified {

std::weak_ptr<Notifier::Registration> Notifier::addObserver(std::function<void()> function) {
    auto registration = std::make_shared<Registration>(Registration{std::move(function)});
    std::lock_guard lock(mutex_);
    registrations_.push_back(registration);
    return registration;
}

void Notifier::removeObserver(const std::weak_ptr<Registration>& registration) {
    auto target = registration.lock();
    std::lock_guard lock(mutex_);
    std::erase(registrations_, target);
}

void Notifier::notify() {
    std::vector<std::shared_ptr<Registration>> current;
    {
        std::lock_guard lock(mutex_);
        current = registrations_;
    }
    for (auto& registration : current) {
        if (registration->function)
            registration->function();
    }
}

std::size_t Notifier::observerCount() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

ServiceRecords& ServiceRecords::instance() {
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

std::vector<std::string> ServiceRecords::find(const std::string& prefix) const {
    std::vector<std::string> found;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.starts_with(prefix))
            found.push_back(line);
    }
    return found;
}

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
