// The single contact's rule: see the header.
#include "SingleContactRule.h"

namespace ostwick_resolution {

SingleContactStep decideSingleContact(const KnownNumbers& known) {
    if (known.callDefaultNumber) {
        if (known.lyncNumbers >= 1)
            return SingleContactStep::CallLyncNumber;
        if (!known.serviceNumber)
            return SingleContactStep::AskContactService;
        return *known.serviceNumber ? SingleContactStep::CallServiceNumber
                                    : SingleContactStep::NoNumber;
    }
    switch (known.lyncNumbers) {
    case 0:
        return SingleContactStep::NoNumber;
    case 1:
        return SingleContactStep::CallLyncNumber;
    default:
        return SingleContactStep::ChooseNumber;
    }
}

} // namespace ostwick_resolution
