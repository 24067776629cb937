// The plugin contract: the COM interfaces through which the plugin runtime
// drives every plugin. Each plugin DLL exports DllGetClassObject for its one
// class id; the runtime creates the plugin through the factory it hands out
// and calls these operations on its user-interface thread. Shared pointers
// cross this boundary by value (runtime and plugins share one run time).
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <memory>

// Belong to the plugin runtime.
struct IPellumPluginHost;
class IPellumServiceProvider;
struct PellumSelectionContextStruct;

struct IPellumPlugin : IUnknown {
    STDMETHOD(initPlugin)(IPellumPluginHost* host, IPellumServiceProvider* provider) = 0;
    STDMETHOD(startPlugin)() = 0;
    STDMETHOD(destroy)(LONG reserved) = 0;
    STDMETHOD(loggedOut)() = 0;
    STDMETHOD(loggedIn)() = 0;
    STDMETHOD(shutdownRequested)(LONG reserved) = 0;
    STDMETHOD(logoutRequested)(LONG reserved) = 0;
    STDMETHOD(reservedOperation)(LONG reserved) = 0;
    STDMETHOD(processLocalEvent)(BSTR eventName, LONG first, LONG second) = 0;
    STDMETHOD(onDefaultActionRequested)
    (LONG reserved, std::shared_ptr<PellumSelectionContextStruct> context, bool* handled) = 0;
    STDMETHOD(onApplicationStateChanged)(LONG state) = 0;
};
OSTWICK_COM_UUID(IPellumPlugin, "E5889E05-B3B7-44C2-AE65-194A3CDA0F52");

struct IPellumDragAndDropEvents : IUnknown {
    // data points to a pointer to the IDataObject interface pointer.
    STDMETHOD(isDroppable)(void* data, bool* droppable) = 0;
    STDMETHOD(onDropped)(LONG reserved) = 0;
};
OSTWICK_COM_UUID(IPellumDragAndDropEvents, "53B52823-3EDF-4705-B574-326F77560BD2");

struct IPellumShellMenuEvents : IUnknown {
    STDMETHOD(onShellMenuLoaded)
    (LONG menu, BSTR menuName, std::shared_ptr<PellumSelectionContextStruct> context) = 0;
    STDMETHOD(onShellMenuOpened)
    (LONG menu, BSTR menuName, std::shared_ptr<PellumSelectionContextStruct> context) = 0;
    STDMETHOD(onShellMenuClosed)(LONG menu) = 0;
    STDMETHOD(onShellMenuUnloaded)(LONG menu) = 0;
    STDMETHOD(onShellMenuCommandExecuted)
    (int commandId, LONG reserved, std::shared_ptr<PellumSelectionContextStruct> context,
     LONG reserved2) = 0;
};
OSTWICK_COM_UUID(IPellumShellMenuEvents, "309D16E0-4D98-4281-AE68-A46A4E57C80A");

// Events of the integrated conversation window; the operations carry no
// names, only their number of 32-bit arguments.
struct IPellumIntegratedConversationWindowEvents : IUnknown {
    STDMETHOD(conversationEvent1)(LONG, LONG) = 0;
    STDMETHOD(conversationEvent2)(LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent3)(LONG, LONG) = 0;
    STDMETHOD(conversationEvent4)(LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent5)(LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent6)(LONG, LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent7)(LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent8)(LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent9)(LONG, LONG, LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent10)(LONG, LONG, LONG) = 0;
    STDMETHOD(conversationEvent11)(LONG, LONG, LONG, LONG, LONG) = 0;
};
OSTWICK_COM_UUID(IPellumIntegratedConversationWindowEvents, "E55D6090-8EE7-42F5-8B35-2DE44990524D");

inline constexpr IID IID_IPellumPlugin = __uuidof(IPellumPlugin);
inline constexpr IID IID_IPellumDragAndDropEvents = __uuidof(IPellumDragAndDropEvents);
inline constexpr IID IID_IPellumShellMenuEvents = __uuidof(IPellumShellMenuEvents);
inline constexpr IID IID_IPellumIntegratedConversationWindowEvents =
    __uuidof(IPellumIntegratedConversationWindowEvents);
