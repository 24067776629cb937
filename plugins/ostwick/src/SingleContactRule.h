// What one contact's numbers make of a request to call it, decided from what
// is known of them alone (no logging, no services, no state). Every path
// that calls a single contact (the command line, a drop, the retry under the
// contact's JID) asks this rule and only then logs, looks up or calls.
//
// With "CallDefaultNumber", the first number found is called and the user
// never chooses: Lync's first number, else the contact service's number,
// else none. Without it, the user chooses: one Lync number is called, two or
// more go to the multiple-numbers window, none is none; the contact service
// is not asked.
#pragma once

#include <cstddef>
#include <optional>

namespace ostwick_resolution {

// What is known of the contact so far.
struct KnownNumbers {
    // "CallDefaultNumber" applies to this request.
    bool callDefaultNumber = false;
    // How many numbers Lync lists for the contact.
    std::size_t lyncNumbers = 0;
    // Whether the contact service has the contact with a number: unknown
    // until it was asked.
    std::optional<bool> serviceNumber = std::nullopt;
};

enum class SingleContactStep {
    CallLyncNumber,    // call the first of Lync's numbers
    AskContactService, // ask the contact service, then decide again
    CallServiceNumber, // call the contact service's number
    ChooseNumber,      // let the user choose in the multiple-numbers window
    NoNumber,          // nothing to call: the path ends its own way
};

SingleContactStep decideSingleContact(const KnownNumbers& known);

} // namespace ostwick_resolution
