// The simulated Lync's calls as the telephony service's calls.
#include "LyncPhone.h"

#include <lync/LyncSimulator.h>
#include <torvicoreutils/StringConversion.h>

namespace FennicUnified {
namespace {

using Text = TorviCoreUtils::StringConversion;

class SimulatedLyncLine : public PhoneLine {
public:
    // Converts each party from UTF-8 to wide text and asks the simulator to start a call. The
    // integer it answers becomes the conversation's line-call id, and TelephonyService::placeCall
    // tracks the call only when that id is not 0.
    int placeCall(const std::vector<std::string>& parties) override {
        std::vector<std::wstring> wide;
        for (const auto& party : parties)
            wide.push_back(Text::fromUtf8(party));
        return lyncsim::Control::StartCall(wide, false);
    }
    void endCall(int id) override { lyncsim::Control::SetCallState(id, lyncsim::CallState::Ended); }
};

// A party of a Lync call as the framework's contact: a number, or the
// contact Lync's directory holds for the address.
std::shared_ptr<Contact> partyContact(const std::wstring& party) {
    // A "tel:" party becomes a contact with no JID whose display name and number are both the text
    // after the prefix: "tel:5551234" gives the name "5551234" and the number "5551234".
    const std::string text = Text::toUtf8(party);
    if (text.rfind("tel:", 0) == 0)
        return std::make_shared<Contact>(std::string(), text.substr(4), text.substr(4));
    const lyncsim::ContactSpec spec = lyncsim::Control::Contact(party);
    // A leading "sip:" is dropped, so "sip:ann@host" gives the JID "ann@host"; any other address
    // is used whole.
    const std::string jid = text.rfind("sip:", 0) == 0 ? text.substr(4) : text;
    auto info = [&](LONG type) {
        auto found = spec.info.find(type);
        return found == spec.info.end() ? std::string() : Text::toUtf8(found->second);
    };
    std::string number;
    // Only the first phone entry in the map's order is taken; the number stays empty when the
    // directory lists no phones.
    for (const auto& [type, phone] : spec.phones) {
        number = Text::toUtf8(phone);
        break; // work first, as the types are ordered
    }
    // When the directory has no info of type 10, the display name falls back to the JID, so the
    // contact always has some name.
    const std::string name = info(10);
    return std::make_shared<Contact>(jid, name.empty() ? jid : name, number, text, info(12));
}

// A state outside the four handled ones falls through to 1, the same value an ended call gets.
int telephonyState(const lyncsim::CallInfo& call) {
    switch (call.state) {
    case lyncsim::CallState::Ringing:
        return call.incoming ? 3 : 2; // ring in, ring out
    case lyncsim::CallState::Connected:
        return 5;
    case lyncsim::CallState::Held:
        return 6;
    case lyncsim::CallState::Ended:
        return 1; // on hook
    }
    return 1;
}

class LyncCallReport : public fennic::Task {
public:
    LyncCallReport(std::weak_ptr<TelephonyService> telephony, lyncsim::CallInfo call)
        : telephony_(std::move(telephony)), call_(std::move(call)) {}
    void execute() override {
        // The report holds the service only weakly, so a report that runs after the service is
        // gone is dropped.
        auto telephony = telephony_.lock();
        if (!telephony)
            return;
        std::vector<std::shared_ptr<Contact>> participants;
        for (const auto& party : call_.parties)
            participants.push_back(partyContact(party));
        telephony->lineCallChanged(call_.id, call_.incoming ? 3 : 2, std::move(participants),
                                   telephonyState(call_));
    }

private:
    std::weak_ptr<TelephonyService> telephony_;
    lyncsim::CallInfo call_;
};

} // namespace

void attachSimulatedLyncPhone(const std::shared_ptr<TelephonyService>& telephony,
                              const std::weak_ptr<UnifiedFactory>& factory) {
    // The line is installed before the observer, so calls the service places reach the simulator
    // from then on.
    telephony->setLine(std::make_shared<SimulatedLyncLine>());
    std::weak_ptr<TelephonyService> weak = telephony;
    // The observer holds both the service and the factory weakly. Each report copies the call into
    // a task on the services dispatcher, so lineCallChanged runs on the dispatcher's thread in the
    // order the simulator reported. A report that arrives after the factory is gone is dropped.
    lyncsim::Control::SetCallObserver([weak, factory](const lyncsim::CallInfo& call) {
        if (auto unified = factory.lock())
            unified->getServicesDispatcher()->enqueue(std::make_shared<LyncCallReport>(weak, call));
    });
}

} // namespace FennicUnified
