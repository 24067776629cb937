// Engine settings defaults, bounded copies, the log facility and dump
// paths, and scheduler registration without the scheduler's library.
#include "audio_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One log message as the callback delivered it: its level and its formatted text.
struct Captured {
    int level;
    std::string text;
};

// Log callback for the fixture: `user` is the fixture's vector, so each delivered message is
// appended in the order it was logged.
void Capture(int level, const char* text, void* user) {
    static_cast<std::vector<Captured>*>(user)->push_back({level, text});
}

// Installs Capture on lines_ before each test. TearDown removes the callback and sets the level
// back to 0, so later tests start silent.
class LogFacility : public ::testing::Test {
protected:
    void SetUp() override { audio_log_set_callback(Capture, &lines_); }
    void TearDown() override {
        audio_log_set_callback(nullptr, nullptr);
        audio_log_set_level(0);
    }
    std::vector<Captured> lines_;
};

TEST_F(LogFacility, DefaultsAreWrittenAndDumpedAtLevel400) {
    audio_log_set_level(400);
    AudioIOSettings s;
    // Filling with 0x5a means any field that init_settings leaves untouched keeps a non-default
    // value and fails its check.
    std::memset(&s, 0x5a, sizeof s);
    audio_instance_init_settings(&s);

    EXPECT_EQ(s.speaker_gain, 1.0f);
    EXPECT_EQ(s.mic_gain, 1.0f);
    EXPECT_EQ(s.speaker_delay, 20.0f);
    EXPECT_EQ(s.mic_delay, 20.0f);
    EXPECT_EQ(s.use_aec + s.use_agc + s.use_acc + s.use_noisered, 4);
    EXPECT_EQ(s.reserved1 | s.reserved2 | s.use_test_device, 0);
    EXPECT_STREQ(s.capture_device, "");
    EXPECT_STREQ(s.playout_device, "");
    EXPECT_EQ(s.aio_init | s.aio_capture | s.aio_process | s.aio_playout | s.aio_cleanup, 0);
    // The comparison covers the whole record bytewise, so padding bytes must be zero as well as
    // the named fields.
    audio_error_record zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&s.capture_error, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&s.playout_error, &zero, sizeof zero), 0);

    // At level 400 the defaults produce exactly one message: the settings dump checked below.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, 400);
    EXPECT_EQ(lines_[0].text,
              "audioio:: Initial settings:\n\t speaker gain = 1.0\n\t mic gain = 1.0\n"
              "\t use_aec=1\n\t use_agc=1\t use_acc=1\n\t use_noisered=1\n");
}

TEST_F(LogFacility, MessagesAboveTheLevelOrWithoutCallbackAreDropped) {
    AudioIOSettings s;
    audio_instance_init_settings(&s); // level 0 at load: silent
    EXPECT_TRUE(lines_.empty());

    // At level 500, a message passes only if its level is at most 500. So 600 is dropped, while
    // 500 and 100 are delivered.
    audio_log_set_level(500);
    audio_log(600, "rate %d", 1);
    audio_log(500, "info %d", 2);
    audio_log(100, "config %s", "x");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].text, "info 2");
    EXPECT_EQ(lines_[1].level, 100);

    audio_log_set_callback(nullptr, nullptr);
    audio_log(100, "nobody listens");
    EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(LogFacility, LongMessagesAreCutTo2047Bytes) {
    audio_log_set_level(600);
    const std::string big(5000, 'a');
    // The formatted text is 5000 + 1 + 4 bytes, so it is cut to AUDIO_LOG_MAX - 1 bytes of 'a' and
    // the "|tail" never arrives.
    audio_log(300, "%s|%s", big.c_str(), "tail");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text.size(), size_t(AUDIO_LOG_MAX - 1));
    EXPECT_EQ(lines_[0].text, big.substr(0, AUDIO_LOG_MAX - 1));
}

TEST(AudioCopyText, KeepsAtMost255CharactersAndTheTerminator) {
    struct Case {
        size_t length;
        size_t kept;
    } cases[] = {{0, 0}, {254, 254}, {255, 255}, {256, 255}, {1000, 255}};
    for (const auto& c : cases) {
        audio_error_record r;
        // Pre-filling with 0x7f lets the backoff_stage check below catch any byte written past the
        // end of device_name.
        std::memset(&r, 0x7f, sizeof r);
        const std::string name(c.length, 'n');
        audio_copy_text(r.device_name, sizeof r.device_name, name.c_str());
        EXPECT_EQ(std::string(r.device_name), name.substr(0, c.kept)) << c.length;
        EXPECT_EQ(r.backoff_stage, 0x7f7f7f7f) << "wrote past the field, length " << c.length;
    }
    char small[4];
    // A null source still leaves a terminated empty string.
    audio_copy_text(small, sizeof small, nullptr);
    EXPECT_STREQ(small, "");
}

TEST(AudioErrorKind, NamesAsSignalled) {
    EXPECT_STREQ(audio_error_kind_name(0), "none");
    EXPECT_STREQ(audio_error_kind_name(1), "open-failed");
    EXPECT_STREQ(audio_error_kind_name(2), "unresponsive");
    EXPECT_STREQ(audio_error_kind_name(3), "unspecified");
    // Kinds outside 0 to 2, such as 3 and -1, both name as "unspecified".
    EXPECT_STREQ(audio_error_kind_name(-1), "unspecified");
}

TEST(AudioDumpPath, OnlyWithADirectorySet) {
    char path[64];
    // An empty directory counts as unset: the call returns 0 and leaves path empty.
    audio_set_dump_directory("");
    EXPECT_EQ(audio_dump_path(path, sizeof path, "capture.raw"), 0);
    EXPECT_STREQ(path, ""); // never "/capture.raw" at the file-system root

    audio_set_dump_directory("/tmp/dumps");
    EXPECT_EQ(audio_dump_path(path, sizeof path, "capture.raw"), 1);
    EXPECT_STREQ(path, "/tmp/dumps/capture.raw");

    // "/tmp/dumps/" plus 80 characters needs 91 bytes, more than the 64 available. The call
    // returns 0 and empties path instead of truncating it.
    const std::string long_name(80, 'x');
    EXPECT_EQ(audio_dump_path(path, sizeof path, long_name.c_str()), 0);
    EXPECT_STREQ(path, "");
    audio_set_dump_directory(nullptr);
    EXPECT_EQ(audio_dump_path(path, sizeof path, "capture.raw"), 0);
}

TEST(AudioMmcss, WithoutTheSchedulerLibraryEnterStoresNullAndLeaveDoesNothing) {
    // (Windows has the library; audio_mmcss_test covers that case.)
    if (HMODULE scheduler = LoadLibraryExW(L"Avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        FreeLibrary(scheduler);
        GTEST_SKIP() << "the system has the scheduler library";
    }
    // Presetting module to a non-null value shows that enter overwrites it with null when the
    // library cannot be loaded.
    HMODULE module = reinterpret_cast<HMODULE>(0x1);
    HANDLE task = nullptr;
    audio_mmcss_enter(&module, &task);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(task, nullptr);
    // Leaving with null handles changes nothing.
    audio_mmcss_leave(&module, &task);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(task, nullptr);
}

} // namespace
