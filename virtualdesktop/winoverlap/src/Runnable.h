// Runnable.h - work that runs on a thread of its own (RunnableThread).
#ifndef WINOVERLAP_RUNNABLE_H
#define WINOVERLAP_RUNNABLE_H

namespace fennic {

// This library's own base of thread work, not shared with other modules.
class Runnable {
public:
    virtual ~Runnable() {}
    // Runs on the new thread; the thread ends when it returns. The result is
    // not used.
    virtual int run() = 0;
};

} // namespace fennic

#endif // WINOVERLAP_RUNNABLE_H
