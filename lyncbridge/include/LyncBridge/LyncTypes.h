// LyncBridge/LyncTypes.h - the values that cross the Lync bridge's interface:
// Lync's contact-information types, the contact record, the two presence
// scales and the observers' function-object types.
#ifndef LYNCBRIDGE_LYNCTYPES_H
#define LYNCBRIDGE_LYNCTYPES_H

#include "FennicUnified/PresenceState.h"

#include <boost/function.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Lync's contact-information types as the bridge uses them.
enum LyncInfoType : int {
    // The bridge's own key: the contact's address without its first four
    // characters ("sip:"). Text.
    LyncInfoType_Uri = -1,
    LyncInfoType_Availability = 0,          // integer; translated into a presence state
    LyncInfoType_CustomPresenceStateId = 2, // integer
    LyncInfoType_Activity = 7,              // text
    LyncInfoType_DisplayName = 10,          // text
    LyncInfoType_EmailAddress = 12,         // text
    LyncInfoType_Title = 14,                // text
    // Further text items, copied as Lync gives them.
    LyncInfoType_Text15 = 15,
    LyncInfoType_Text16 = 16,
    LyncInfoType_Text17 = 17,
    LyncInfoType_Text18 = 18,
    LyncInfoType_Text37 = 37,
    LyncInfoType_Text38 = 38,
    // Phone endpoints; in a contact, their display text without " ()-".
    LyncInfoType_WorkPhone = 40,
    LyncInfoType_HomePhone = 41,
    LyncInfoType_MobilePhone = 42,
    LyncInfoType_OtherPhone = 43,
};

namespace LyncBridge {

// (phone type 40 to 43, number) in the order work, home, mobile, other.
typedef std::vector<std::pair<LyncInfoType, std::wstring>> LyncContactNumbers;

// One Lync contact. Copies share one numbers vector. The empty contact (empty
// map, null numbers) is the failure result; a contact without phones has a
// non-null, empty vector.
struct LyncContact {
    // LyncInfoType value -> text. Key -1 is present in every contact built
    // from Lync; text keys only when Lync gave a non-empty text.
    std::map<int, std::wstring> information;
    std::shared_ptr<LyncContactNumbers> numbers;
};

// The user's own presence.
namespace LyncPresenceStateEnum {
enum LyncPresenceState : int {
    Unknown = 0,
    Available = 1,
    AvailableIdle = 2,
    Busy = 3,
    BusyIdle = 4,
    DoNotDisturb = 5,
    BeRightBack = 6,
    Away = 7,
    Offline = 8,
    InAConference = 9,
    OnACall = 10,
};
} // namespace LyncPresenceStateEnum

// Observers. The bridge holds each as a std::weak_ptr to the function object;
// the registering side keeps the owning std::shared_ptr while it wants calls.

// Sign-in, sign-out and shut-down.
typedef std::function<void()> LyncEventObserver;
// The user's own presence changed.
typedef std::function<void(LyncPresenceStateEnum::LyncPresenceState)> SelfPresenceObserver;
// A watched contact's presence: (address, state, activity text, always 0).
typedef boost::function<void(const std::wstring& uri,
                             FennicUnified::PresenceStateEnum::PresenceState state,
                             const std::wstring& activity, unsigned int)>
    PresenceObserver;

} // namespace LyncBridge

#endif // LYNCBRIDGE_LYNCTYPES_H
