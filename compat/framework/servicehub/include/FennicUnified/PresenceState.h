// FennicUnified/PresenceState.h - the services framework's contact presence.
#ifndef FENNICUNIFIED_PRESENCESTATE_H
#define FENNICUNIFIED_PRESENCESTATE_H

namespace FennicUnified {
namespace PresenceStateEnum {

enum PresenceState : int {
    Available = 0,
    Busy = 1,
    DoNotDisturb = 2,
    Unavailable = 3,
    Away = 4,
    Unknown = 5,
};

} // namespace PresenceStateEnum
} // namespace FennicUnified

#endif // FENNICUNIFIED_PRESENCESTATE_H
