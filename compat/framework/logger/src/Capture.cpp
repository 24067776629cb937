//===- Capture.cpp - the capture that lets tests see log lines ------------===//

#include "Internal.h"

#include <algorithm>

namespace fenniclogger {

// Collects log lines for tests. Each FennicLogCapture owns a shared State, a mutex and the lines
// seen, and registers its pointer with the process-wide list while it lives. The logging path
// calls record, which copies each line into every attached State under that State's own lock.
// Readers copy out under the same lock.
struct FennicLogCapture::State {
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

namespace detail {

// Allocated once and never freed, so lines logged during static destruction still find the list.
CaptureList& captures() {
    static CaptureList* const list = new CaptureList;
    return *list;
}

void CaptureList::attach(FennicLogCapture::State* capture) {
    std::lock_guard lock(m_mutex);
    m_captures.push_back(capture);
    m_active.store(true, std::memory_order_release);
}

void CaptureList::detach(FennicLogCapture::State* capture) {
    std::lock_guard lock(m_mutex);
    std::erase(m_captures, capture);
    // Erase drops every entry equal to the pointer; active turns false only when none remain.
    m_active.store(!m_captures.empty(), std::memory_order_release);
}

void CaptureList::record(const CapturedLine& line) {
    std::lock_guard lock(m_mutex);
    // The list lock is held throughout, so a detaching capture waits here and its State is never
    // freed mid-append.
    for (FennicLogCapture::State* capture : m_captures) {
        std::lock_guard captureLock(capture->mutex);
        capture->lines.push_back(line);
    }
}

} // namespace detail

FennicLogCapture::FennicLogCapture() : m_state(std::make_shared<State>()) {
    detail::captures().attach(m_state.get());
}

FennicLogCapture::~FennicLogCapture() {
    detail::captures().detach(m_state.get());
}

std::vector<CapturedLine> FennicLogCapture::lines() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

// An empty fragment matches every line.
std::vector<CapturedLine> FennicLogCapture::find(std::string_view fragment) const {
    std::vector<CapturedLine> found;
    std::lock_guard lock(m_state->mutex);
    std::copy_if(
        m_state->lines.begin(), m_state->lines.end(), std::back_inserter(found),
        [&](const CapturedLine& line) { return line.text.find(fragment) != std::string::npos; });
    return found;
}

void FennicLogCapture::clear() {
    std::lock_guard lock(m_state->mutex);
    m_state->lines.clear();
}

} // namespace fenniclogger
