// Identifiers: the strict text parser and the library's own identifiers.
#pragma once

#include <string_view>

#include <mtgxmlbridge/conconnection.h>
#include <mtgxmlbridge/meetingapi.h>
#include <mtgxmlbridge/meetingapievents.h>

namespace mtgxml {

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters, hexadecimal
// digits of either case, no braces, nothing before or after) into out.
// Anything else gives false and leaves out as it was.
bool ParseGuidText(std::string_view text, GUID* out);

// The identifiers the library serves, parsed from their texts on first use.
struct LibraryIdentifiers {
    GUID libraryClass;
    GUID unknown;
    GUID classFactory;
    GUID connectionPointContainer;
    GUID enumConnectionPoints;
    GUID connectionPoint;
    GUID enumConnections;
    GUID meetingApi;
    GUID meetingApiEvents;
};
const LibraryIdentifiers& Ids();

// The identifier of each interface that an object of the library gives.
template <class I> const GUID& InterfaceId();
template <> inline const GUID& InterfaceId<conIUnknown>() {
    return Ids().unknown;
}
template <> inline const GUID& InterfaceId<conIClassFactory>() {
    return Ids().classFactory;
}
template <> inline const GUID& InterfaceId<conIConnectionPointContainer>() {
    return Ids().connectionPointContainer;
}
template <> inline const GUID& InterfaceId<conIEnumConnectionPoints>() {
    return Ids().enumConnectionPoints;
}
template <> inline const GUID& InterfaceId<conIConnectionPoint>() {
    return Ids().connectionPoint;
}
template <> inline const GUID& InterfaceId<conIEnumConnections>() {
    return Ids().enumConnections;
}
template <> inline const GUID& InterfaceId<IMeetingApi>() {
    return Ids().meetingApi;
}
template <> inline const GUID& InterfaceId<IMeetingApiEvents>() {
    return Ids().meetingApiEvents;
}

} // namespace mtgxml
