// ruvovideomark and ruvovideodetect on I420 and YV12 frames of several
// widths (strides), the luma thresholds of the detector, its majority vote,
// frames too small for a mark; and the frame-replay element
// brekkovideomark, inert without its configured environment.
#include "gst_test_env.h"
#include "timing_log.h"

#include "gstbrekkovideomark.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

enum Corner { kBottomLeft, kBottomRight, kTopLeft, kTopRight };

struct Frame {
    GstVideoInfo info;
    std::vector<uint8_t> bytes;

    Frame(GstVideoFormat format, int width, int height, uint8_t luma = 128, uint8_t chroma = 77) {
        gst_video_info_set_format(&info, format, width, height);
        bytes.assign(GST_VIDEO_INFO_SIZE(&info), chroma);
        for (int r = 0; r < height; r++) {
            for (int c = 0; c < Stride(); c++)
                bytes[Offset() + r * Stride() + c] = luma;
        }
    }
    size_t Offset() const { return GST_VIDEO_INFO_COMP_OFFSET(&info, 0); }
    int Stride() const { return GST_VIDEO_INFO_COMP_STRIDE(&info, 0); }
    int Width() const { return GST_VIDEO_INFO_WIDTH(&info); }
    int Height() const { return GST_VIDEO_INFO_HEIGHT(&info); }
    uint8_t& Luma(int row, int col) { return bytes[Offset() + row * Stride() + col]; }

    // The top-left pixel of the block row at a corner.
    std::pair<int, int> Origin(Corner c) const {
        const bool right = c == kBottomRight || c == kTopRight;
        const bool top = c == kTopLeft || c == kTopRight;
        return {top ? 0 : Height() - 20, right ? Width() - 160 : 0};
    }
    // Fills block `block` (0 to 19) of the row at `corner` with one value.
    void FillBlock(Corner corner, int block, uint8_t value) {
        const auto [row0, col0] = Origin(corner);
        for (int r = 0; r < 20; r++) {
            for (int c = 0; c < 8; c++)
                Luma(row0 + r, col0 + block * 8 + c) = value;
        }
    }
    // Paints a whole mark as the marker does.
    void Paint(Corner corner, int value) {
        const uint8_t sync[4] = {0, 255, 0, 255};
        for (int b = 0; b < 4; b++)
            FillBlock(corner, b, sync[b]);
        for (int d = 0; d < 16; d++)
            FillBlock(corner, 4 + d, (value >> (15 - d)) & 1 ? 255 : 0);
    }
    std::string Caps() const {
        return std::string("video/x-raw, format=(string)") +
               gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)) + ", width=(int)" +
               std::to_string(Width()) + ", height=(int)" + std::to_string(Height()) +
               ", framerate=(fraction)25/1";
    }
};

Harness MakeVideo(const char* factory, const Frame& like, const std::string& logfile = "") {
    Harness h = MakeHarness(factory, like.Caps(), like.Caps());
    if (!logfile.empty())
        g_object_set(h->element, "logfile", logfile.c_str(), nullptr);
    return h;
}

// Frame `index` of a 25 fps stream through the element.
std::vector<uint8_t> Through(GstHarness* h, const Frame& f, int index) {
    GstBuffer* buf = BufferOf(f.bytes);
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(index) * 40 * GST_MSECOND;
    EXPECT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    std::vector<uint8_t> v = SamplesOf<uint8_t>(out);
    gst_buffer_unref(out);
    return v;
}

const char* FormatName(GstVideoFormat f) {
    return gst_video_format_to_string(f);
}

// Marks 0, 1 and 2 painted into consecutive frames at the bottom-left
// corner, with the rows `stride` bytes apart; nothing else is touched, and
// the detector reads the numbers back.
TEST(VideoMark, PaintsAndDetectsForEachFormatAndStride) {
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_YV12}) {
        for (int width : {160, 161, 320}) {
            SCOPED_TRACE(std::string(FormatName(format)) + " width " + std::to_string(width));
            ScratchDir dir;
            const Frame gray(format, width, 120);
            Harness mark = MakeVideo("ruvovideomark", gray, dir.File("mark.txt"));
            g_object_set(mark->element, "mark-all-frames", TRUE, nullptr);
            Harness detect = MakeVideo("ruvovideodetect", gray, dir.File("detect.txt"));
            for (int n = 0; n < 3; n++) {
                Frame expected = gray;
                expected.Paint(kBottomLeft, n);
                const std::vector<uint8_t> marked = Through(mark.get(), gray, n);
                ASSERT_EQ(marked, expected.bytes) << "mark " << n;
                Frame in = gray;
                in.bytes = marked;
                EXPECT_EQ(Through(detect.get(), in, n), marked);
            }
            const std::vector<TimingLine> expected = {{0, 0, 0, 0}, {1, 1, 0, 40}, {2, 2, 0, 80}};
            EXPECT_EQ(ReadTimingLog(dir.File("mark.txt")), expected);
            EXPECT_EQ(ReadTimingLog(dir.File("detect.txt")), expected);
        }
    }
}

// Mark 1: sync black, white, black, white; data blocks 0 to 14 black and 15
// white, each block 8 pixels by 20 rows.
TEST(VideoMark, MarkOneHasOnlyTheLastDataBlockWhite) {
    ScratchDir dir;
    const Frame gray(GST_VIDEO_FORMAT_I420, 161, 30);
    Harness mark = MakeVideo("ruvovideomark", gray, dir.File("mark.txt"));
    g_object_set(mark->element, "mark-all-frames", TRUE, nullptr);
    Through(mark.get(), gray, 0);
    Frame out = gray;
    out.bytes = Through(mark.get(), gray, 1);
    for (int row = 0; row < 30; row++) {
        for (int col = 0; col < 161; col++) {
            uint8_t want = 128;
            if (row >= 10 && col < 160) {
                const int block = col / 8;
                want = block == 1 || block == 3 || block == 19 ? 255 : 0;
            }
            ASSERT_EQ(out.Luma(row, col), want) << row << "," << col;
        }
    }
}

// By default every 100th frame is marked; without a log file nothing is
// painted or read but frames are still counted.
TEST(VideoMarkAndDetect, EveryHundredthFrameCountingWithoutALogFile) {
    ScratchDir dir;
    const Frame gray(GST_VIDEO_FORMAT_YV12, 160, 20);
    Frame painted = gray;
    painted.Paint(kBottomLeft, 0x7abc);
    Harness mark = MakeVideo("ruvovideomark", gray);
    Harness detect = MakeVideo("ruvovideodetect", gray);
    for (int n = 0; n < 100; n++) {
        ASSERT_EQ(Through(mark.get(), gray, n), gray.bytes) << n;
        ASSERT_EQ(Through(detect.get(), painted, n), painted.bytes) << n;
    }
    g_object_set(mark->element, "logfile", dir.File("mark.txt").c_str(), nullptr);
    g_object_set(detect->element, "logfile", dir.File("detect.txt").c_str(), nullptr);
    for (int n = 100; n <= 200; n++) {
        const std::vector<uint8_t> out = Through(mark.get(), gray, n);
        if (n % 100 != 0)
            ASSERT_EQ(out, gray.bytes) << n;
        else
            ASSERT_NE(out, gray.bytes) << n;
    }
    Through(detect.get(), painted, 100);
    EXPECT_EQ(ReadTimingLog(dir.File("mark.txt")),
              (std::vector<TimingLine>{{0, 100, 0, 4000}, {1, 200, 0, 8000}}));
    EXPECT_EQ(ReadTimingLog(dir.File("detect.txt")),
              (std::vector<TimingLine>{{0x7abc, 100, 0, 4000}}));
}

TEST(VideoMark, RedundantMarkingPaintsAllFourCorners) {
    ScratchDir dir;
    const Frame gray(GST_VIDEO_FORMAT_I420, 322, 64);
    Harness mark = MakeVideo("ruvovideomark", gray, dir.File("mark.txt"));
    g_object_set(mark->element, "redundant-marking", TRUE, nullptr);
    Frame expected = gray;
    for (Corner c : {kBottomLeft, kBottomRight, kTopLeft, kTopRight})
        expected.Paint(c, 0);
    EXPECT_EQ(Through(mark.get(), gray, 0), expected.bytes);
    EXPECT_EQ(ReadTimingLog(dir.File("mark.txt")).size(), 1u);
}

// Frames narrower than the 160-pixel row or lower than its 20 rows carry no
// mark: the marker leaves them as they are and logs nothing, the detector
// finds nothing, and neither reads or writes outside the frame.
TEST(VideoMarkAndDetect, FramesTooSmallForAMarkAreLeftAlone) {
    const struct { int width, height; } sizes[] = {{159, 120}, {160, 19}, {1, 1}, {8, 200}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        ScratchDir dir;
        const Frame black(GST_VIDEO_FORMAT_I420, s.width, s.height, 0);
        Harness mark = MakeVideo("ruvovideomark", black, dir.File("mark.txt"));
        g_object_set(mark->element, "redundant-marking", TRUE, nullptr);
        Harness detect = MakeVideo("ruvovideodetect", black, dir.File("detect.txt"));
        g_object_set(detect->element, "redundant-marking", TRUE, nullptr);
        EXPECT_EQ(Through(mark.get(), black, 0), black.bytes);
        EXPECT_EQ(Through(detect.get(), black, 0), black.bytes);
        EXPECT_TRUE(ReadTimingLog(dir.File("mark.txt")).empty());
        EXPECT_TRUE(ReadTimingLog(dir.File("detect.txt")).empty());
    }
}

// Sync blocks must be at most 0.2 (black) or at least 0.8 (white) in mean
// luma; a data block is 1 above 0.5.
TEST(VideoDetect, LumaThresholds) {
    const struct {
        const char* name;
        uint8_t black, white, one, zero;
        int expected;
    } cases[] = {
        {"ideal", 0, 255, 255, 0, 0xa5a5},
        {"white 204 is 0.8", 0, 204, 255, 0, 0xa5a5},
        {"white 203 is too dark", 0, 203, 255, 0, -1},
        {"black 51 is 0.2", 51, 255, 255, 0, 0xa5a5},
        {"black 52 is too bright", 52, 255, 255, 0, -1},
        {"data 128 is a one, 127 a zero", 0, 255, 128, 127, 0xa5a5},
        {"data 127 for both", 0, 255, 127, 127, 0},
        {"data 128 for both", 0, 255, 128, 128, 0xffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Frame f(GST_VIDEO_FORMAT_I420, 200, 48);
        const uint8_t sync[4] = {c.black, c.white, c.black, c.white};
        for (int b = 0; b < 4; b++)
            f.FillBlock(kBottomLeft, b, sync[b]);
        for (int d = 0; d < 16; d++)
            f.FillBlock(kBottomLeft, 4 + d, (0xa5a5 >> (15 - d)) & 1 ? c.one : c.zero);
        Harness detect = MakeVideo("ruvovideodetect", f, dir.File("detect.txt"));
        Through(detect.get(), f, 0);
        const std::vector<TimingLine> lines = ReadTimingLog(dir.File("detect.txt"));
        if (c.expected < 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, c.expected);
        }
    }
}

// With "redundant-marking" the detector reads all four corners: top-left
// wins with one agreeing corner, then top-right, else bottom-left whatever
// it says. Without it only bottom-left counts.
TEST(VideoDetect, MajorityOfTheFourCorners) {
    constexpr int kNone = -1;
    const struct {
        const char* name;
        int top_left, top_right, bottom_left, bottom_right;
        bool redundant;
        int expected;
    } cases[] = {
        {"all four", 77, 77, 77, 77, true, 77},
        {"only the top two", 300, 300, kNone, kNone, true, 300},
        {"only bottom-right", kNone, kNone, kNone, 5, true, kNone},
        {"only bottom-left", kNone, kNone, 5, kNone, true, kNone},
        {"bottom two outvoted by two failures", kNone, kNone, 9, 9, true, kNone},
        {"top-right with bottom-left", 1, 2, 2, kNone, true, 2},
        {"top-left with bottom-right", 1, 2, 3, 1, true, 1},
        {"four different", 1, 2, 3, 4, true, 3},
        {"only top-left", 8, kNone, kNone, kNone, true, kNone},
        {"one corner only without the vote", kNone, kNone, 6, kNone, false, 6},
        {"top corners ignored without the vote", 4, 4, kNone, kNone, false, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Frame f(GST_VIDEO_FORMAT_YV12, 324, 60);
        const std::pair<Corner, int> corners[] = {{kTopLeft, c.top_left},
                                                  {kTopRight, c.top_right},
                                                  {kBottomLeft, c.bottom_left},
                                                  {kBottomRight, c.bottom_right}};
        for (const auto& [corner, value] : corners) {
            if (value != kNone)
                f.Paint(corner, value);
        }
        Harness detect = MakeVideo("ruvovideodetect", f, dir.File("detect.txt"));
        g_object_set(detect->element, "redundant-marking", c.redundant ? TRUE : FALSE, nullptr);
        Through(detect.get(), f, 0);
        const std::vector<TimingLine> lines = ReadTimingLog(dir.File("detect.txt"));
        if (c.expected == kNone) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, c.expected);
        }
    }
}

TEST(VideoMarkAndDetect, VideoFiltersWithTheirProperties) {
    ScratchDir dir;
    InitGstForTests();
    GstElement* mark = gst_element_factory_make("ruvovideomark", nullptr);
    GstElement* detect = gst_element_factory_make("ruvovideodetect", nullptr);
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(detect, nullptr);
    EXPECT_TRUE(GST_IS_VIDEO_FILTER(mark));
    EXPECT_TRUE(GST_IS_VIDEO_FILTER(detect));
    const std::string log = dir.File("log.txt");
    g_object_set(mark, "logfile", log.c_str(), "mark-all-frames", TRUE, "redundant-marking", TRUE,
                 nullptr);
    g_object_set(detect, "redundant-marking", TRUE, nullptr);
    gchar* name = nullptr;
    gboolean all = FALSE, redundant = FALSE, detect_redundant = FALSE;
    g_object_get(mark, "logfile", &name, "mark-all-frames", &all, "redundant-marking", &redundant,
                 nullptr);
    g_object_get(detect, "redundant-marking", &detect_redundant, nullptr);
    EXPECT_EQ(log, name);
    EXPECT_TRUE(all);
    EXPECT_TRUE(redundant);
    EXPECT_TRUE(detect_redundant);
    g_free(name);
    gst_object_unref(mark);
    gst_object_unref(detect);
}

// brekkovideomark

const Frame& BrekkoFrame() {
    static const Frame f(GST_VIDEO_FORMAT_I420, 280, 176, 90, 60);
    return f;
}

TEST(BrekkoVideoMark, InertWithoutItsEnvironmentPassesEveryFrame) {
    g_setenv("USERNAME", "someone", TRUE);
    g_setenv("CONFERENCE_URI", "sip:conference@example.invalid", TRUE);
    ASSERT_EQ(BrekkoFrame().bytes.size(), static_cast<size_t>(BREKKO_FRAME_BYTES));
    Harness h = MakeVideo("brekkovideomark", BrekkoFrame());
    Frame f = BrekkoFrame();
    for (int n = 0; n < 1110; n++) {
        f.bytes[0] = static_cast<uint8_t>(n);
        ASSERT_EQ(Through(h.get(), f, n), f.bytes) << n;
    }
    g_unsetenv("USERNAME");
    g_unsetenv("CONFERENCE_URI");
}

TEST(BrekkoVideoMark, FileNamePropertiesAreIgnored) {
    InitGstForTests();
    GstElement* e = gst_element_factory_make("brekkovideomark", nullptr);
    ASSERT_NE(e, nullptr);
    ScratchDir dir;
    const std::string log = dir.File("log.txt");
    g_object_set(e, "logfile", log.c_str(), "datafile", log.c_str(), nullptr);
    gchar* logfile = reinterpret_cast<gchar*>(1);
    gchar* datafile = reinterpret_cast<gchar*>(1);
    g_object_get(e, "logfile", &logfile, "datafile", &datafile, nullptr);
    EXPECT_EQ(logfile, nullptr);
    EXPECT_EQ(datafile, nullptr);
    EXPECT_FALSE(g_file_test(log.c_str(), G_FILE_TEST_EXISTS));
    gst_object_unref(e);
}

// Frames up to 1100 pass; then stored frames 0 to 12 and back to 1, each
// twice, every 48 frames.
TEST(BrekkoVideoMark, StoredFrameSequence) {
    const struct {
        guint64 frame;
        int stored;
    } cases[] = {{0, -1},    {1100, -1}, {1101, 2}, {1102, 1},      {1103, 1},
                 {1104, 0},  {1105, 0},  {1106, 1}, {1128, 12},     {1129, 12},
                 {1130, 11}, {1151, 1},  {1152, 0}, {1104 + 480, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(brekko_video_mark_stored_frame(c.frame), c.stored) << c.frame;
}

TEST(BrekkoVideoMark, EnvironmentCheck) {
    // MD5 of "tester".
    const char* digest = "f5d1278e8109edd94e1e4197e04873b9";
    const struct {
        const char* name;
        const char* user;
        const char* uri;
        const char* expected_digest;
        bool passes;
    } cases[] = {
        {"match", "tester", "sip:weekly-review@conf.invalid", digest, true},
        {"other user", "Tester", "sip:weekly-review@conf.invalid", digest, false},
        {"no user", nullptr, "sip:weekly-review@conf.invalid", digest, false},
        {"fragment missing", "tester", "sip:daily@conf.invalid", digest, false},
        {"no conference", "tester", nullptr, digest, false},
        {"no configured digest", "tester", "sip:weekly-review@conf.invalid", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user != nullptr)
            g_setenv("USERNAME", c.user, TRUE);
        else
            g_unsetenv("USERNAME");
        if (c.uri != nullptr)
            g_setenv("CONFERENCE_URI", c.uri, TRUE);
        else
            g_unsetenv("CONFERENCE_URI");
        gchar* path = brekko_video_mark_frame_file(c.expected_digest, "weekly-review", "/frames");
        if (c.passes)
            EXPECT_STREQ(path, (std::string("/frames/") + digest + ".raw").c_str());
        else
            EXPECT_EQ(path, nullptr);
        g_free(path);
    }
    g_unsetenv("USERNAME");
    g_unsetenv("CONFERENCE_URI");
}

// A frame file shorter than 13 frames is refused rather than replayed with
// a part of it uninitialised.
TEST(BrekkoVideoMark, FrameFileMustHoldEveryFrame) {
    ScratchDir dir;
    const size_t full = static_cast<size_t>(BREKKO_FRAME_BYTES) * BREKKO_STORED_FRAMES;
    std::string data(full, '\0');
    for (size_t i = 0; i < full; i++)
        data[i] = static_cast<char>(i * 7 / BREKKO_FRAME_BYTES + i);
    auto write = [&](const std::string& name, size_t bytes) {
        const std::string path = dir.File(name);
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, bytes, f);
        fclose(f);
        return path;
    };
    guint8* frames = brekko_video_mark_load_frames(write("full.raw", full).c_str());
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frames), full), data);
    g_free(frames);
    EXPECT_EQ(brekko_video_mark_load_frames(write("short.raw", full - 1).c_str()), nullptr);
    EXPECT_EQ(brekko_video_mark_load_frames(write("empty.raw", 0).c_str()), nullptr);
    EXPECT_EQ(brekko_video_mark_load_frames(dir.File("missing.raw").c_str()), nullptr);
}

} // namespace
