// The library's component-object framework as a host sees it: the
// identifiers it serves, its base interface and its class factory.
#pragma once

#include <objbase.h>

// The identifiers as 36-character texts; the library turns them into GUIDs
// with its own strict parser, a host may use the constants below.
#define MTGXML_CLSID_LIBRARY_TEXT "210C3DA4-3250-4F2F-B9E6-68E3AA4D26D2"
#define MTGXML_IID_UNKNOWN_TEXT "00000000-0000-0000-C000-000000000046"
#define MTGXML_IID_CLASS_FACTORY_TEXT "00000001-0000-0000-C000-000000000046"
#define MTGXML_IID_CONNECTION_POINT_CONTAINER_TEXT "B196B284-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_ENUM_CONNECTION_POINTS_TEXT "B196B285-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_CONNECTION_POINT_TEXT "B196B286-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_ENUM_CONNECTIONS_TEXT "B196B287-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_MEETING_API_TEXT "B1720EC4-5C6B-46B9-BF5E-C596C740B943"
#define MTGXML_IID_MEETING_API_EVENTS_TEXT "4F0CCDE6-B0D1-43B6-98F1-01A11734BD0E"

DEFINE_GUID_CONSTANT(CLSID_MtgXmlBridge, MTGXML_CLSID_LIBRARY_TEXT);
DEFINE_GUID_CONSTANT(IID_conIUnknown, MTGXML_IID_UNKNOWN_TEXT);
DEFINE_GUID_CONSTANT(IID_conIClassFactory, MTGXML_IID_CLASS_FACTORY_TEXT);
DEFINE_GUID_CONSTANT(IID_conIConnectionPointContainer, MTGXML_IID_CONNECTION_POINT_CONTAINER_TEXT);
DEFINE_GUID_CONSTANT(IID_conIEnumConnectionPoints, MTGXML_IID_ENUM_CONNECTION_POINTS_TEXT);
DEFINE_GUID_CONSTANT(IID_conIConnectionPoint, MTGXML_IID_CONNECTION_POINT_TEXT);
DEFINE_GUID_CONSTANT(IID_conIEnumConnections, MTGXML_IID_ENUM_CONNECTIONS_TEXT);
DEFINE_GUID_CONSTANT(IID_IMeetingApi, MTGXML_IID_MEETING_API_TEXT);
DEFINE_GUID_CONSTANT(IID_IMeetingApiEvents, MTGXML_IID_MEETING_API_EVENTS_TEXT);

// Every operation gives a result code in the COM numbering, except AddRef
// and Release, which give the new reference count.
struct conIUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    // A query by a pair of names; no object of this library has one.
    virtual HRESULT QueryInterfaceByName(const wchar_t* name1, const wchar_t* name2,
                                         void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~conIUnknown() = default;
};

struct conIClassFactory : conIUnknown {
    virtual HRESULT CreateInstance(conIUnknown* outer, const GUID& iid, void** out) = 0;
    virtual HRESULT LockServer(int lock) = 0;

protected:
    ~conIClassFactory() = default;
};
