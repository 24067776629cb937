// The window toolkit qwil_dll as plugins call it: the application object
// that takes XML layouts and per-language texts from a module's resources
// and from strings files, and dialogs built from a layout as real windows
// with their controls and geometry. Nothing is drawn.
#pragma once

#include <atlwin.h>
#include <mtgutil/chain.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>

#if defined(QWIL_BUILDING)
#define QWIL_API __attribute__((visibility("default")))
#else
#define QWIL_API
#endif

namespace AT {

class QWIL_API CQwilApp {
public:
    // Ready for layouts; the toolkit's window classes exist afterwards.
    static BOOL Init(HINSTANCE instance);
    static void SetUseSystemFrame(BOOL use);
    static BOOL UseSystemFrame();
    // With `resourceName`: the layouts of that RT_HTML resource of `module`.
    // With `languageResourceName` and/or `stringsPath`: per-language texts
    // from that resource and from that file, the file's winning. FALSE when
    // nothing named could be read; what could be read is kept.
    static BOOL LoadXml(HMODULE module, LPCWSTR resourceName, LPCWSTR languageResourceName,
                        DWORD flags, LPCWSTR stringsPath);
    // The toolkit needs none of the loop's messages: always FALSE.
    static BOOL PreTranslateMessage(MSG* msg);
    // The client's main window: top-level, of class kMainWindowClass, hidden
    // until shown, titled `title` for its whole life (the product name a
    // plugin sets later does not change it).
    static constexpr const wchar_t* kMainWindowClass = L"qwil_manager1";
    static HWND CreateMainWindow(LPCWSTR title);

    // The text a layout element shows: a loaded override, else the
    // layout's own; false when neither has one.
    static bool ElementText(UINT elementId, std::wstring* text);
    // A message-table text of the loaded language ("%25s" read as "%s").
    static bool MessageText(UINT id, std::wstring* text);
    // Forgets every layout and text (for tests and for unloading).
    static void Reset();
};

// A message handler that is a node of a message chain: a window's messages
// go to the first handler, which may pass them down to the next node.
template <class THandle> class CMessageChainT : public CChain {
public:
    virtual ~CMessageChainT() = default;
    // True when handled, with the message's answer in `result`.
    virtual BOOL ProcessWindowMessage(THandle window, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result, DWORD mapId) = 0;
};

// A control of a toolkit window.
class QWIL_API CQwilWin {
public:
    explicit CQwilWin(HWND window) : m_hWnd(window) {}
    HWND GetHWND() const { return m_hWnd; }
    int GetID() const;
    BOOL SetText(LPCWSTR text);
    std::wstring GetText() const;
    BOOL GetRect(RECT* rect) const;
    BOOL Show(BOOL show);

private:
    HWND m_hWnd;
};

// The toolkit's side of a dialog: the last handler of its chain (closing
// destroys the window) and its control objects.
class QWIL_API CQwilWindow : public CMessageChainT<HWND> {
public:
    HWND m_hWnd = nullptr;

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    // The control with `id` anywhere in the window; owned here. Null when
    // there is none.
    CQwilWin* GetWin(int id);

private:
    std::map<int, std::unique_ptr<CQwilWin>> m_controls;
};

class QWIL_API CQwilWindowHelper {
public:
    // Builds the window of layout `layoutId` with its controls (child
    // windows with the layout's ids, rectangles and texts); hidden. Null
    // when there is no such layout or a window cannot be made.
    static HWND CreateDlg(HMODULE module, UINT layoutId, HWND parent);
    // The same for a dialog object: `handler` gets the window's messages
    // (from WM_INITDIALOG on) with `window` linked behind it, and `*handle`
    // is set before the first message.
    static HWND CreateDlg(HMODULE module, UINT layoutId, HWND parent, CMessageChainT<HWND>* handler,
                          CQwilWindow* window, HWND* handle);
    // Stops sending the window's messages to its dialog object.
    static void RemoveSelfFromModalDialogMap(HWND window);
    // The control with `id` anywhere inside `dialog`.
    static HWND FindControl(HWND dialog, int id);
};

// The base of the toolkit's dialogs: the window handle, the message chain
// node and the toolkit's window object. A derived dialog overrides
// ProcessWindowMessage and passes what it does not handle to
// ChainMessage.
template <class T, class TBase = ATL::CWindow, class TWindow = CQwilWindow>
class CQwilDialogImpl : public TBase, public CMessageChainT<HWND> {
public:
    TWindow m_qwilWindow;

    HWND Create(HMODULE module, UINT layoutId, HWND parent = nullptr) {
        return CQwilWindowHelper::CreateDlg(module, layoutId, parent, this, &m_qwilWindow,
                                            &this->m_hWnd);
    }

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        return mapId == 0 && ChainMessage(window, message, wParam, lParam, result);
    }

protected:
    // Down the chain to the toolkit's handler; at WM_NCDESTROY the dialog
    // leaves the chain and forgets its window.
    BOOL ChainMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        if (!this->m_hWnd)
            return FALSE;
        CChain* next = this->GetNext();
        BOOL handled = next && next != static_cast<CChain*>(this)
                           ? static_cast<CMessageChainT<HWND>*>(next)->ProcessWindowMessage(
                                 window, message, wParam, lParam, result, 0)
                           : FALSE;
        if (message == WM_NCDESTROY) {
            CQwilWindowHelper::RemoveSelfFromModalDialogMap(this->m_hWnd);
            this->Detach();
            this->m_hWnd = nullptr;
        }
        return handled;
    }
};

} // namespace AT
