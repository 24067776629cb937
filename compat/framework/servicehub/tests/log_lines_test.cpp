// The services layer's log lines: every statement of the services, the
// dispatcher and the factory is made to write, and each line names its
// unit's source path, the statement's own line and the statement's function,
// whatever the caller.
#include "RecordTestSupport.h"

#include <FennicLogControl.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/ServicesDispatcher.h>
#include <FennicUnified/UnifiedFactory.h>
#include <logtest/WrittenLine.h>

#include <win32_testing.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace FennicUnified;

namespace {

// A task that throws what it is given.
class ThrowingTask : public fennic::Task {
public:
    // Keeps the name that toString returns: the dispatcher's failure line quotes it, so "throwing
    // task" yields "Task throwing task failed: task trouble".
    ThrowingTask(std::string name, std::function<void()> run)
        : name_(std::move(name)), run_(std::move(run)) {}
    // Whatever the function throws leaves execute uncaught, and the dispatcher's runOne is
    // expected to log it.
    void execute() override { run_(); }
    std::string toString() const override { return name_; }

private:
    std::string name_;
    std::function<void()> run_;
};

// A query that starts and never ends.
class EndlessQuery : public fennic::person::PredictiveSearchQuery {
public:
    using PredictiveSearchQuery::PredictiveSearchQuery;
    // Sends no records and no completion notice, so searchSource's wait runs out and it writes the
    // "did not complete in time" line.
    void start() override {}
};

// A person-record source in trouble: its searches fail or never end, or it
// fails to start.
class TroubledSource : public people_test::TestSource {
public:
    // Each value provokes one row's line. searchFails and searchNeverEnds act in
    // createPredictiveSearchQuery, and startFails and startFailsOddly act in start.
    enum Trouble { searchFails, searchNeverEnds, startFails, startFailsOddly };
    TroubledSource(std::string name, Trouble trouble) : name_(std::move(name)), trouble_(trouble) {}
    std::string getSourceName() override { return name_; }
    void start() override {
        // Only the two start troubles throw here; the sources of the search rows start normally.
        if (trouble_ == startFails)
            throw std::runtime_error("no directory");
        // An int rather than a std::exception, so the logged line can carry no message: "The
        // record source Odd did not start" ends there.
        if (trouble_ == startFailsOddly)
            throw 42;
    }
    std::shared_ptr<fennic::person::PredictiveSearchQuery>
    createPredictiveSearchQuery(const std::string& text, int) override {
        // The exception's message "no index" becomes the tail of the "Search in Failing failed"
        // line.
        if (trouble_ == searchFails)
            throw std::runtime_error("no index");
        // The query holds this source through shared_from_this, so the source stays alive as long
        // as the query does.
        return std::make_shared<EndlessQuery>(shared_from_this(), text, 0);
    }

private:
    std::string name_;
    Trouble trouble_;
};

// Child: the client's configuration file holds a line that is no
// "key = value" when the services start, and the process exits while a task
// of a dispatcher never ends.
WIN32_TEST_CHILD(startAndExitWithAStuckTask) {
    // The second line has no '=', so ConfigFileStore::read is expected to report it as
    // "client-config.txt:2"; the parent's row for it has no make and relies on this child.
    std::ofstream(clientConfigurationFile()) << "Known = yes\nno equals sign\n";
    // Creates the service factory in this process; the configuration row expects its line from the
    // factory's unit, written by the child.
    ServiceFactory::getInstance();
    // Never deleted, so only the exit-time close of its state sees the stuck task and writes "A
    // task still runs as the process exits".
    static auto* dispatcher = new ServicesDispatcher; // never destroyed, as the factory's
    // Static so the capture-less lambda below can reach it.
    static std::promise<void> started;
    dispatcher->enqueue(std::make_shared<ThrowingTask>("stuck task", [] {
        started.set_value();
        for (;;)
            Sleep(1000);
    }));
    // Waits until the task is running, not merely queued, so the exit finds it running.
    started.get_future().wait();
    // Runs the exit handlers where the dispatcher's close writes its line; the parent expects exit
    // code 0.
    std::exit(0);
}

TEST(ServiceHubLog, EveryStatementWritesItsOwnLineAndFunction) {
    // Debug level so that every log statement reaches the log file when its row runs.
    fenniclogger::setLevel("fennic-unified", FennicLogLevel_Debug);
    // Spawned first so it runs alongside the rows; its lines land in the same log file and are
    // checked with the parent's.
    auto child = win32testing::spawnChild("startAndExitWithAStuckTask");

    // One factory serves all the plug-in and lookup rows, and the IM row sends its command through
    // its dispatcher.
    auto factory = std::make_shared<UnifiedFactory>();
    // A fresh dispatcher per task; waitIdle returns once the task has run and its failure has been
    // logged.
    auto run = [](std::shared_ptr<fennic::Task> task) {
        ServicesDispatcher dispatcher;
        dispatcher.enqueue(std::move(task));
        dispatcher.waitIdle();
    };
    // Paths under the source root: they are opened at the end to find the log statements, and
    // their stems give the unit names.
    const char* const services = "compat/framework/servicehub/src/Services.cpp";
    const char* const dispatcherFile = "compat/framework/servicehub/src/ServicesDispatcher.cpp";
    const char* const factoryFile = "compat/framework/servicehub/src/UnifiedFactory.cpp";
    const struct {
        const char* what;
        std::function<void()> make; // null: the child's
        const char* text;           // a piece of the line's text
        const char* file;
        const char* function;
    } rows[] = {
        {"a search that fails",
         [] {
             ContactService contacts;
             contacts.injectRecordSources(
                 {std::make_shared<TroubledSource>("Failing", TroubledSource::searchFails)});
             EXPECT_TRUE(contacts.searchContacts("an").empty());
         },
         "Search in Failing failed: no index", services, "searchSource"},
        {"a search that does not end in time",
         [] {
             ContactService contacts;
             contacts.injectRecordSources(
                 {std::make_shared<TroubledSource>("Endless", TroubledSource::searchNeverEnds)});
             EXPECT_TRUE(contacts.searchContacts("an").empty());
         },
         "Search in Endless did not complete in time", services, "searchSource"},
        {"a source that fails to start",
         [] {
             ContactService().injectRecordSources(
                 {std::make_shared<TroubledSource>("Broken", TroubledSource::startFails)});
         },
         "The record source Broken did not start: no directory", services,
         "ContactService::injectRecordSources"},
        {"a source that fails to start with another kind of exception",
         [] {
             ContactService().injectRecordSources(
                 {std::make_shared<TroubledSource>("Odd", TroubledSource::startFailsOddly)});
         },
         "The record source Odd did not start", services, "ContactService::injectRecordSources"},
        {"an IM command without a chat subset",
         [&] {
             InstantMessageConversationService(factory).startP2PChat("nobody@example.com");
             factory->getServicesDispatcher()->waitIdle();
         },
         "No chat subset for the command to nobody@example.com", services,
         "InstantMessageConversationService::sendCommand"},
        {"a task that throws",
         [&] {
             run(std::make_shared<ThrowingTask>("throwing task",
                                                [] { throw std::runtime_error("task trouble"); }));
         },
         "Task throwing task failed: task trouble", dispatcherFile, "runOne"},
        {"a task that throws another kind of exception",
         [&] { run(std::make_shared<ThrowingTask>("odd task", [] { throw 42; })); },
         "Task odd task failed.", dispatcherFile, "runOne"},
        {"the process's exit while a task is stuck", nullptr,
         "A task still runs as the process exits", dispatcherFile,
         "ServicesDispatcher::State::close"},
        {"a service no plug-in provides", [&] { EXPECT_FALSE(factory->getService("NoSuch")); },
         "No service plug-in provides NoSuch", factoryFile, "UnifiedFactory::loadService"},
        {"a feature set no plug-in provides",
         [&] { EXPECT_FALSE(factory->getFeatureSet("NoSuchSet")); },
         "No service plug-in provides feature set NoSuchSet", factoryFile,
         "UnifiedFactory::loadFeatureSet"},
        {"a missing plug-in",
         [&] { EXPECT_FALSE(factory->loadServicePlugin(L"NoSuchServicePlugin.dll", "Inject")); },
         "No service plug-in NoSuchServicePlugin.dll", factoryFile,
         "UnifiedFactory::loadServicePlugin"},
        {"a plug-in without the export",
         [&] {
             EXPECT_FALSE(factory->loadServicePlugin(L"TestServicePlugin.dll", "InjectNothing"));
         },
         "no export InjectNothing", factoryFile, "UnifiedFactory::loadServicePlugin"},
        {"a plug-in loaded",
         [&] {
             EXPECT_TRUE(factory->loadServicePlugin(L"TestServicePlugin.dll", "InjectTestService"));
         },
         "Loaded service plug-in TestServicePlugin.dll", factoryFile,
         "UnifiedFactory::loadServicePlugin"},
        {"a configuration line that is no key = value", nullptr,
         "client-config.txt:2: not \"key = value\"", factoryFile, "ConfigFileStore::read"},
    };
    // Rows without make are the child's and are only checked.
    for (const auto& row : rows)
        if (row.make) {
            SCOPED_TRACE(row.what);
            row.make();
        }
    // The child must have exited before the log is read, or its lines may be missing.
    EXPECT_EQ(child.wait(), 0);
    fenniclogger::reconfigure();
    // The child left a malformed configuration file behind, so it is removed before other cases
    // read it.
    std::filesystem::remove(clientConfigurationFile());

    // Where each line was written, by the file of its statement. The file's
    // lines are the parent's and the child's alike.
    std::map<std::string, std::set<int>> written;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Takes the last line that holds the text.
        const logtest::WrittenLine line =
            logtest::lastLineWith(fenniclogger::logFilePath(), row.text);
        ASSERT_NE(line.line, 0) << "no line holds: " << row.text;
        // For example "compat/framework/servicehub/src/Services.cpp" gives "Services", so the
        // line's file must read "src\Services".
        const std::string unit = std::filesystem::path(row.file).stem().string();
        EXPECT_EQ(line.file, "src\\" + unit);
        // The head's last space-separated word is the function, for example "searchSource".
        EXPECT_EQ(line.head.substr(line.head.rfind(' ') + 1), row.function);
        // The line is that of a statement that names the same function.
        EXPECT_THAT(logtest::statementAt(row.file, line.line),
                    ::testing::HasSubstr("\"" + std::string(row.function) + "\""))
            << unit << ":" << line.line;
        // Collects each row's line number under its source file for the comparison below.
        written[row.file].insert(line.line);
    }
    // Every statement wrote, each on its own line: the lines written are the
    // lines the files' log statements start on.
    for (const auto& [file, macro] :
         std::map<std::string, std::string>{{services, "SERVICES_LOG("},
                                            {dispatcherFile, "DISPATCHER_LOG("},
                                            {factoryFile, "FACTORY_LOG("}}) {
        // Reads the real source, so the expected line numbers follow the file as it is.
        std::ifstream in(std::filesystem::path(OSTWICK_SOURCE_ROOT) / file);
        std::set<int> statements;
        int number = 0;
        // number is 1-based, like the written line numbers. A line counts when its first non-space
        // text starts with the macro, as "    FACTORY_LOG(" does.
        for (std::string text; std::getline(in, text);) {
            ++number;
            const size_t first = text.find_first_not_of(' ');
            if (first != std::string::npos && text.compare(first, macro.size(), macro) == 0)
                statements.insert(number);
        }
        // Guards the comparison: an unreadable path would give an empty set, which an empty
        // written set would match.
        EXPECT_FALSE(statements.empty()) << file;
        // Equality means each log statement fired in some row and no row's line came from any
        // other line.
        EXPECT_EQ(written[file], statements) << file;
    }
}

} // namespace
