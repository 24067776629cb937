// The client's observers as DovrelConnection calls them: order, log lines,
// null entries, safe mode, and observers added while notifications run.
#include "DovrelConnection.h"
#include "DovrelObserverSafe.h"

#include <LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every call of every observer, in order, as "<name>:<call>".
class Journal {
public:
    // Appends under the same lock that entries() takes, so a copy never sees a half-finished
    // push_back, even if observers are called from other threads.
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy taken under the lock; the safe-mode test compares copies from before and
    // after a notification to find exactly the new entries.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Journals each of the five DovrelObserver calls with its arguments; std::to_string(bool) gives
// "1" or "0", so availability(true) is written "available(1)".
class Plain : public DovrelObserver {
public:
    Plain(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    // Journalled as "<name>:available(<0 or 1>)".
    void communicationStreamAvailabilityChange(bool available) override {
        note("available(" + std::to_string(available) + ")");
    }
    void tarnelStatusUpdated(bool connected, std::string device, std::string number) override {
        note("status(" + std::to_string(connected) + ",'" + device + "','" + number + "')");
    }
    void onSrtpInfoRequired() override { note("srtp"); }
    void certificatesRequired() override { note("certificates"); }
    void onLSCRequired() override { note("lsc"); }

protected:
    void note(const std::string& call) { journal_.add(name_ + ":" + call); }

private:
    Journal& journal_;
    std::string name_;
};

// Overrides both forms of tarnelStatusUpdated with different journal words, "status" and
// "safeStatus", so a test can see which form the connection called.
class Safe : public DovrelObserverSafe {
public:
    Safe(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void communicationStreamAvailabilityChange(bool available) override {
        note("available(" + std::to_string(available) + ")");
    }
    void tarnelStatusUpdated(bool connected, std::string device, std::string number) override {
        note("status(" + std::to_string(connected) + ",'" + device + "','" + number + "')");
    }
    void tarnelStatusUpdated(bool connected, const char* device, const char* number) override {
        note("safeStatus(" + std::to_string(connected) + ",'" + device + "','" + number + "')");
    }
    void onSrtpInfoRequired() override { note("srtp"); }
    void certificatesRequired() override { note("certificates"); }
    void onLSCRequired() override { note("lsc"); }

private:
    void note(const std::string& call) { journal_.add(name_ + ":" + call); }
    Journal& journal_;
    std::string name_;
};

// One row of the table below; a test runs the same checks once per row by calling send and
// comparing against call, opening and perEntry.
struct Notification {
    const char* what;
    std::function<void(DovrelConnection&)> send;
    std::string call;                  // as the journal writes it, after "<name>:"
    std::vector<std::string> opening;  // the notification's own log lines
    std::string perEntry;              // a line logged before each observer call, if any
};

// Built once on first use as a function-local static, so every test and loop gets the same rows.
const std::vector<Notification>& notifications() {
    static const std::vector<Notification> all = {
        {"availability",
         [](DovrelConnection& c) { c.notifyObserversCommunicationStreamAvailabilityChange(true); },
         "available(1)",
         {"DEBUG notifyObserversCommunicationStreamAvailabilityChange(1)"},
         ""},
        {"status",
         [](DovrelConnection& c) { c.notifyObserversTarnelStatusUpdated(true, "SEP0011", "4242"); },
         "status(1,'SEP0011','4242')",
         {"DEBUG notifyObserversTarnelStatusUpdated(1, SEP0011, 4242)"},
         ""},
        {"SRTP data", [](DovrelConnection& c) { c.notifyOnSrtpInfoRequired(); }, "srtp",
         {"INFO notifyOnSrtpInfoRequired"}, ""},
        {"LSC", [](DovrelConnection& c) { c.notifyOnLSCRequired(); }, "lsc",
         {"INFO notifyOnLSCRequired"}, ""},
        {"certificates", [](DovrelConnection& c) { c.notifyCertificatesRequired(); },
         "certificates", {"INFO notifyCertificatesRequired"},
         "DEBUG Checking Certificates Function"},
    };
    return all;
}

TEST(DovrelConnection, EveryNotificationReachesTheObserversInOrderPastANullEntry) {
    // Matched as the connection logs it, character for character.
    const std::string nullEntry = "ERROR Oberserver is NULL";
    for (const Notification& n : notifications()) {
        SCOPED_TRACE(n.what);
        Journal journal;
        Plain a(journal, "A"), b(journal, "B");
        DovrelConnection connection;
        // A fresh capture each round, so one notification's lines never reach the next round's
        // comparison.
        vdtest::LogCapture log("DovrelCIntegration");
        EXPECT_EQ(connection._addDovrelObserver(&a), 0);
        // A null entry is accepted and answered with 0 like a real observer, and then sits between
        // A and B in the list.
        EXPECT_EQ(connection._addDovrelObserver(nullptr), 0);
        EXPECT_EQ(connection._addDovrelObserver(&b), 0);
        // Drops the lines the three adds logged, leaving only the notification's own.
        log.clear();
        n.send(connection);
        // The null entry adds nothing to the journal, so only A and B appear, in the order they
        // were added.
        std::vector<std::string> called = {"A:", "B:"};
        for (std::string& entry : called)
            entry.append(n.call);
        EXPECT_EQ(journal.entries(), called);
        // For "certificates" this yields opening, the "Checking Certificates Function" line, the
        // null error, then the checking line again: the per-entry line is logged for A and B but
        // not for the null entry.
        std::vector<std::string> expected = n.opening;
        if (!n.perEntry.empty())
            expected.push_back(n.perEntry);
        expected.push_back(nullEntry);
        if (!n.perEntry.empty())
            expected.push_back(n.perEntry);
        EXPECT_EQ(log.leveled(), expected);
    }
}

// Adding the same pointer twice stores it twice and logs each add; nothing is merged.
TEST(DovrelConnection, AnObserverAddedTwiceIsCalledTwice) {
    Journal journal;
    Plain a(journal, "A");
    DovrelConnection connection;
    vdtest::LogCapture log("DovrelCIntegration");
    connection._addDovrelObserver(&a);
    connection._addDovrelObserver(&a);
    EXPECT_EQ(log.leveled(),
              (std::vector<std::string>{"DEBUG Adding DovrelObserver", "DEBUG Adding DovrelObserver"}));
    connection.notifyOnLSCRequired();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:lsc", "A:lsc"}));
}

// Empty device and number texts must arrive as empty texts, once through the std::string form and
// once through the const char* form.
TEST(DovrelConnection, EmptyStatusTextsArriveAsEmptyTextsInBothForms) {
    Journal journal;
    Plain plain(journal, "P");
    Safe safe(journal, "S");
    DovrelConnection unsafeMode, safeMode;
    unsafeMode._addDovrelObserver(&plain);
    safeMode._addDovrelObserver(&safe);
    // Only this connection switches to safe mode, so each form is exercised exactly once.
    safeMode.setSafe();
    unsafeMode.notifyObserversTarnelStatusUpdated(false, "", "");
    safeMode.notifyObserversTarnelStatusUpdated(false, "", "");
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"P:status(0,'','')", "S:safeStatus(0,'','')"}));
}

// The plain observer sits between two safe ones, so skipping it must not stop S2 from being
// called.
TEST(DovrelConnection, SafeModeCallsOnlySafeObserversAndTheirCharacterForm) {
    Journal journal;
    Safe s1(journal, "S1"), s2(journal, "S2");
    Plain plain(journal, "P");
    DovrelConnection connection;
    EXPECT_FALSE(connection.isSafe());
    connection._addDovrelObserver(&s1);
    connection._addDovrelObserver(&plain);
    connection._addDovrelObserver(&s2);
    connection.setSafe();
    EXPECT_TRUE(connection.isSafe());
    // Started after the adds and setSafe, so only the notification's lines are captured.
    vdtest::LogCapture log("DovrelCIntegration");
    connection.notifyObserversTarnelStatusUpdated(true, "SEP0011", "4242");
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"S1:safeStatus(1,'SEP0011','4242')",
                                                           "S2:safeStatus(1,'SEP0011','4242')"}));
    EXPECT_EQ(log.leveled(),
              (std::vector<std::string>{
                  "DEBUG notifyObserversTarnelStatusUpdated(1, SEP0011, 4242)",
                  "DEBUG Calling safe observer method.",
                  "ERROR Observer is not a DovrelObserverSafe in safe mode; not called",
                  "DEBUG Calling safe observer method."}));

    // The other notifications pass over the observer that broke the promise too.
    for (const Notification& n : notifications()) {
        SCOPED_TRACE(n.what);
        if (std::string(n.what) == "status")
            continue;
        std::vector<std::string> before = journal.entries();
        n.send(connection);
        std::vector<std::string> after = journal.entries();
        // Exactly two new entries per notification: S1 then S2, with the plain observer skipped
        // every time.
        ASSERT_EQ(after.size(), before.size() + 2);
        EXPECT_EQ(after[after.size() - 2], "S1:" + n.call);
        EXPECT_EQ(after.back(), "S2:" + n.call);
    }
}

TEST(DovrelConnection, AnnouncedLocationsAreThisLibrarysSources) {
    DovrelConnection connection;
    vdtest::LogCapture log("DovrelCIntegration");
    connection.notifyOnSrtpInfoRequired();
    auto lines = log.lines();
    // With no observers the notification logs only its own INFO line; its recorded source file and
    // positive line number must point into DovrelConnection.cpp.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].file.find("DovrelConnection.cpp"), std::string::npos);
    EXPECT_GT(lines[0].line, 0);
}

} // namespace
