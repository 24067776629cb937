// The library's component-object framework as a host sees it: the
// identifiers it serves, its base interface and its class factory.
#pragma once

#include <objbase.h>

// The identifiers as 36-character texts; the library turns them into GUIDs
// with its own strict parser.
#define MTGXML_CLSID_LIBRARY_TEXT "210C3DA4-3250-4F2F-B9E6-68E3AA4D26D2"
#define MTGXML_IID_UNKNOWN_TEXT "00000000-0000-0000-C000-000000000046"
#define MTGXML_IID_CLASS_FACTORY_TEXT "00000001-0000-0000-C000-000000000046"
#define MTGXML_IID_CONNECTION_POINT_CONTAINER_TEXT "B196B284-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_ENUM_CONNECTION_POINTS_TEXT "B196B285-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_CONNECTION_POINT_TEXT "B196B286-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_ENUM_CONNECTIONS_TEXT "B196B287-BAB4-101A-B69C-00AA00341D07"
#define MTGXML_IID_MEETING_API_TEXT "B1720EC4-5C6B-46B9-BF5E-C596C740B943"
#define MTGXML_IID_MEETING_API_EVENTS_TEXT "4F0CCDE6-B0D1-43B6-98F1-01A11734BD0E"

// The same identifiers for a host, declared as Windows' headers declare
// theirs: the one source of the host that includes <initguid.h> before this
// header defines them.
// {210C3DA4-3250-4F2F-B9E6-68E3AA4D26D2}
DEFINE_GUID(CLSID_MtgXmlBridge, 0x210C3DA4, 0x3250, 0x4F2F, 0xB9, 0xE6, 0x68, 0xE3, 0xAA, 0x4D,
            0x26, 0xD2);
// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_conIUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
// {00000001-0000-0000-C000-000000000046}
DEFINE_GUID(IID_conIClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
// {B196B284-BAB4-101A-B69C-00AA00341D07}
DEFINE_GUID(IID_conIConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA,
            0x00, 0x34, 0x1D, 0x07);
// {B196B285-BAB4-101A-B69C-00AA00341D07}
DEFINE_GUID(IID_conIEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);
// {B196B286-BAB4-101A-B69C-00AA00341D07}
DEFINE_GUID(IID_conIConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);
// {B196B287-BAB4-101A-B69C-00AA00341D07}
DEFINE_GUID(IID_conIEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);
// {B1720EC4-5C6B-46B9-BF5E-C596C740B943}
DEFINE_GUID(IID_IMeetingApi, 0xB1720EC4, 0x5C6B, 0x46B9, 0xBF, 0x5E, 0xC5, 0x96, 0xC7, 0x40, 0xB9,
            0x43);
// {4F0CCDE6-B0D1-43B6-98F1-01A11734BD0E}
DEFINE_GUID(IID_IMeetingApiEvents, 0x4F0CCDE6, 0xB0D1, 0x43B6, 0x98, 0xF1, 0x01, 0xA1, 0x17, 0x34,
            0xBD, 0x0E);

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
