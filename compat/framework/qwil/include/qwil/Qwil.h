// The window toolkit qwil_dll as plugins call it: the application object
// that takes XML layouts and per-language texts from a module's resources
// and from strings files, and dialogs built from a layout as real windows
// with their controls and geometry. Nothing is drawn.
#pragma once

#include <windows.h>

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

    // The text a layout element shows: a loaded override, else the
    // layout's own; false when neither has one.
    static bool ElementText(UINT elementId, std::wstring* text);
    // A message-table text of the loaded language ("%25s" read as "%s").
    static bool MessageText(UINT id, std::wstring* text);
    // Forgets every layout and text (for tests and for unloading).
    static void Reset();
};

class QWIL_API CQwilWindowHelper {
public:
    // Builds the window of layout `layoutId` with its controls (child
    // windows with the layout's ids, rectangles and texts); hidden. Null
    // when there is no such layout or a window cannot be made.
    static HWND CreateDlg(HMODULE module, UINT layoutId, HWND parent);
    // The control with `id` anywhere inside `dialog`.
    static HWND FindControl(HWND dialog, int id);
};

} // namespace AT
