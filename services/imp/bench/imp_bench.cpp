// Cost of a presence change on the bridge's event thread (the listener's
// hand-off under a subscription lock) against a bare enqueue of a trivial
// task under the same lock; and 10,000 changes carried through the services
// dispatcher into framework contacts against 10,000 bare tasks that set the
// contacts' state directly. Ratios are printed at the end.
#include "bench_command_line.h"
#include "FeatureSetEventManagerOstwick.h"
#include "PresenceAdapterOstwick.h"
#include "PresenceFeatureSubsetOstwick.h"
#include "PresenceImpl.h"

#include <FennicLogControl.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <LyncBridge/ILyncModelHandler.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>

using namespace FennicUnified;

// The adapter's objects are used directly; the bridge is never reached.
extern "C" LyncBridge::ILyncModelHandler* GetLyncModelHandler() {
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;
std::map<std::string, double> nsPerItem;

void record(const std::string& name, Clock::duration elapsed, double items) {
    nsPerItem[name] = std::chrono::duration<double, std::nano>(elapsed).count() / items;
}

class TrivialTask : public fennic::Task {
public:
    void execute() override {}
};

class SetStateTask : public fennic::Task {
public:
    SetStateTask(std::shared_ptr<Contact> contact, PresenceStateEnum::PresenceState state)
        : contact_(std::move(contact)), state_(state) {}
    void execute() override { contact_->setPresence(state_); }

private:
    std::shared_ptr<Contact> contact_;
    PresenceStateEnum::PresenceState state_;
};

const std::wstring kUri = L"sip:ann@example.com";

void BM_OnPresenceChange(benchmark::State& state) {
    auto factory = std::make_shared<UnifiedFactory>();
    factory->getServicesDispatcher()->setManualDrain(true);
    auto manager = std::make_shared<FeatureSetEventManagerOstwick>(factory);
    manager->setState(FeatureSetEventManagerOstwick::HandOver);
    PresenceEventListenerOstwick listener(factory, manager);
    std::recursive_mutex subscriptionLock;
    Clock::duration total{};
    for (auto _ : state) {
        auto start = Clock::now();
        {
            std::lock_guard lock(subscriptionLock);
            listener.OnPresenceChange(kUri, PresenceStateEnum::Away, L"Away", 0);
        }
        total += Clock::now() - start;
        state.PauseTiming();
        factory->getServicesDispatcher()->runPending();
        state.ResumeTiming();
    }
    record("OnPresenceChange", total, double(state.iterations()));
}
BENCHMARK(BM_OnPresenceChange);

void BM_BareEnqueueUnderLock(benchmark::State& state) {
    auto factory = std::make_shared<UnifiedFactory>();
    factory->getServicesDispatcher()->setManualDrain(true);
    std::recursive_mutex subscriptionLock;
    Clock::duration total{};
    for (auto _ : state) {
        auto start = Clock::now();
        {
            std::lock_guard lock(subscriptionLock);
            factory->getServicesDispatcher()->enqueue(std::make_shared<TrivialTask>());
        }
        total += Clock::now() - start;
        state.PauseTiming();
        factory->getServicesDispatcher()->runPending();
        state.ResumeTiming();
    }
    record("BareEnqueueUnderLock", total, double(state.iterations()));
}
BENCHMARK(BM_BareEnqueueUnderLock);

constexpr int kChanges = 10000;

void BM_ChangesIntoContacts(benchmark::State& state) {
    auto factory = std::make_shared<UnifiedFactory>();
    auto contacts = std::make_shared<ContactService>();
    factory->registerService(typeid(ContactService).name(), contacts);
    auto contact = std::make_shared<Contact>("ann@example.com", "Ann", "");
    PresenceFeatureSubsetOstwick subset(factory, nullptr);
    contact->setPresenceObject(subset.CreatePresence());
    contacts->addContact(contact);
    auto manager = std::make_shared<FeatureSetEventManagerOstwick>(factory);
    manager->setState(FeatureSetEventManagerOstwick::HandOver);
    PresenceEventListenerOstwick listener(factory, manager);
    Clock::duration total{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kChanges; ++i)
            listener.OnPresenceChange(kUri, PresenceStateEnum::PresenceState(i % 6), L"", 0);
        factory->getServicesDispatcher()->waitIdle();
        total += Clock::now() - start;
    }
    record("ChangesIntoContacts", total, double(state.iterations()) * kChanges);
    factory->registerService(typeid(ContactService).name(), nullptr);
}
BENCHMARK(BM_ChangesIntoContacts)->Unit(benchmark::kMillisecond);

void BM_BareTasksIntoContacts(benchmark::State& state) {
    auto factory = std::make_shared<UnifiedFactory>();
    auto contact = std::make_shared<Contact>("ann@example.com", "Ann", "");
    Clock::duration total{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kChanges; ++i)
            factory->getServicesDispatcher()->enqueue(
                std::make_shared<SetStateTask>(contact, PresenceStateEnum::PresenceState(i % 6)));
        factory->getServicesDispatcher()->waitIdle();
        total += Clock::now() - start;
    }
    record("BareTasksIntoContacts", total, double(state.iterations()) * kChanges);
}
BENCHMARK(BM_BareTasksIntoContacts)->Unit(benchmark::kMillisecond);

void ratio(const char* what, const std::string& a, const std::string& b) {
    if (!nsPerItem.count(a) || !nsPerItem.count(b))
        return;
    std::printf("%-44s %9.2f us vs %9.2f us  ratio %.1fx\n", what, nsPerItem[a] / 1000,
                nsPerItem[b] / 1000, nsPerItem[a] / nsPerItem[b]);
}

const char kAbout[] =
    "imp_bench: the presence and IM service adapter's presence change path: a\n"
    "change on the bridge's event thread (the listener's hand-off under a\n"
    "subscription lock) against a bare enqueue of a trivial task under the same\n"
    "lock; 10,000 changes through the services dispatcher into framework contacts\n"
    "against 10,000 bare tasks that set the contacts' state; prints the ratios.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nper change (adapter vs bare):\n");
    ratio("OnPresenceChange under the lock", "OnPresenceChange", "BareEnqueueUnderLock");
    ratio("change through the dispatcher into contacts", "ChangesIntoContacts",
          "BareTasksIntoContacts");
    return 0;
}
