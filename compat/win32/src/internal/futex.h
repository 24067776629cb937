// Futex waits on 32-bit words, in private or shared memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace win32 {

// Sleeps while *word == expected, at most `nanos` (-1: no limit). Wakes
// spuriously at times; callers re-check their condition.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t nanos);
void futexWakeAll(std::atomic<uint32_t>* word);
// Sleeps while every words[i] == expected[i], at most `nanos`.
void futexWaitAny(std::span<std::atomic<uint32_t>* const> words, std::span<const uint32_t> expected,
                  int64_t nanos);

} // namespace win32
