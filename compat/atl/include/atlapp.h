// The window class library's application module and message loop, as far as
// the main program uses them: a loop per thread with message filters and idle
// handlers, registered with the application module.
#pragma once

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace WTL {

class CMessageFilter {
public:
    virtual BOOL PreTranslateMessage(MSG* pMsg) = 0;

protected:
    ~CMessageFilter() = default;
};

class CIdleHandler {
public:
    virtual BOOL OnIdle() = 0;

protected:
    ~CIdleHandler() = default;
};

class CMessageLoop {
public:
    virtual ~CMessageLoop() = default;

    BOOL AddMessageFilter(CMessageFilter* filter) {
        m_aMsgFilter.push_back(filter);
        return TRUE;
    }
    BOOL RemoveMessageFilter(CMessageFilter* filter) { return remove(m_aMsgFilter, filter); }
    BOOL AddIdleHandler(CIdleHandler* handler) {
        m_aIdleHandler.push_back(handler);
        return TRUE;
    }
    BOOL RemoveIdleHandler(CIdleHandler* handler) { return remove(m_aIdleHandler, handler); }

    // Runs until WM_QUIT and answers its exit code (or until GetMessageW
    // fails). Each message goes through
    // the filters first (the last added first); one that no filter takes is
    // translated and dispatched. Idle handlers run when the queue runs dry.
    int Run() {
        BOOL doIdle = TRUE;
        int idleCount = 0;
        for (;;) {
            while (doIdle && !::PeekMessageW(&m_msg, nullptr, 0, 0, PM_NOREMOVE)) {
                if (!OnIdle(idleCount++))
                    doIdle = FALSE;
            }
            // WM_QUIT (0) ends the loop, and so does a failure (-1), which
            // would only come back at once if the loop went on.
            if (::GetMessageW(&m_msg, nullptr, 0, 0) <= 0)
                break;
            if (!PreTranslateMessage(&m_msg)) {
                ::TranslateMessage(&m_msg);
                ::DispatchMessageW(&m_msg);
            }
            if (IsIdleMessage(&m_msg)) {
                doIdle = TRUE;
                idleCount = 0;
            }
        }
        return static_cast<int>(m_msg.wParam);
    }

    virtual BOOL PreTranslateMessage(MSG* pMsg) {
        for (auto it = m_aMsgFilter.rbegin(); it != m_aMsgFilter.rend(); ++it)
            if (*it && (*it)->PreTranslateMessage(pMsg))
                return TRUE;
        return FALSE;
    }

    virtual BOOL OnIdle(int /*idleCount*/) {
        for (auto* handler : m_aIdleHandler)
            if (handler)
                handler->OnIdle();
        return FALSE; // once per burst of messages
    }

    static BOOL IsIdleMessage(MSG* pMsg) {
        return pMsg->message != WM_PAINT && pMsg->message != WM_TIMER;
    }

    std::vector<CMessageFilter*> m_aMsgFilter;
    std::vector<CIdleHandler*> m_aIdleHandler;
    MSG m_msg{};

private:
    template <typename T> static BOOL remove(std::vector<T*>& list, T* item) {
        auto it = std::find(list.begin(), list.end(), item);
        if (it == list.end())
            return FALSE;
        list.erase(it);
        return TRUE;
    }
};

// The application module: records the thread that initialised it as the main
// thread and keeps one message loop per thread.
class CAppModule {
public:
    HRESULT Init(const void* /*objectMap*/, HINSTANCE instance,
                 const void* /*libraryId*/ = nullptr) {
        std::lock_guard lock(m_mutex);
        m_hInst = instance;
        m_dwMainThreadID = ::GetCurrentThreadId();
        m_loops.clear();
        return S_OK;
    }

    // Ends the module's user-interface part (its loop map) and the module.
    void Term() {
        std::lock_guard lock(m_mutex);
        m_loops.clear();
        m_dwMainThreadID = 0;
    }

    BOOL AddMessageLoop(CMessageLoop* loop) {
        std::lock_guard lock(m_mutex);
        return m_loops.emplace(::GetCurrentThreadId(), loop).second ? TRUE : FALSE;
    }

    BOOL RemoveMessageLoop() {
        std::lock_guard lock(m_mutex);
        return m_loops.erase(::GetCurrentThreadId()) ? TRUE : FALSE;
    }

    CMessageLoop* GetMessageLoop(DWORD threadId = ::GetCurrentThreadId()) const {
        std::lock_guard lock(m_mutex);
        auto it = m_loops.find(threadId);
        return it == m_loops.end() ? nullptr : it->second;
    }

    HINSTANCE GetModuleInstance() const { return m_hInst; }

    DWORD m_dwMainThreadID = 0;

private:
    mutable std::mutex m_mutex;
    HINSTANCE m_hInst = nullptr;
    std::map<DWORD, CMessageLoop*> m_loops;
};

} // namespace WTL

#ifndef _WTL_NO_AUTOMATIC_NAMESPACE
using namespace WTL;
#endif
