// ruvodetect: one line per buffer in normal mode, one per valid RTP packet
// in RTP mode (truncated packets and packets whose CSRC list overruns them
// log nothing but still count and are still copied), the data file as the
// exact concatenation of the buffers; and the log-file properties of the
// probe and latency elements.
#include "gst_test_env.h"
#include "timing_log.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

Harness MakeDetect() {
    return MakeHarness("ruvodetect", "application/x-rtp", "application/x-rtp");
}

std::string Push(GstHarness* h, const std::vector<uint8_t>& bytes,
                 GstClockTime pts = GST_CLOCK_TIME_NONE, guint64 offset = GST_BUFFER_OFFSET_NONE) {
    GstBuffer* buf = BufferOf(bytes);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_OFFSET(buf) = offset;
    EXPECT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    const std::vector<uint8_t> v = SamplesOf<uint8_t>(out);
    gst_buffer_unref(out);
    EXPECT_EQ(v, bytes) << "buffers pass unchanged";
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t timestamp, unsigned payload,
                               unsigned csrcs = 0) {
    GstBuffer* buf = gst_rtp_buffer_new_allocate(payload, 0, static_cast<guint8>(csrcs));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    EXPECT_TRUE(gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp));
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, timestamp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_unmap(&rtp);
    std::vector<uint8_t> v = SamplesOf<uint8_t>(buf);
    gst_buffer_unref(buf);
    return v;
}

TEST(RtpDetect, NormalModeLogsEveryBuffer) {
    ScratchDir dir;
    const std::string log = dir.File("log.txt");
    Harness h = MakeDetect();
    g_object_set(h->element, "logfile", log.c_str(), nullptr);
    const GstClockTime base = gst_element_get_base_time(h->element);
    ASSERT_TRUE(gst_harness_set_time(h.get(), base + 7 * GST_SECOND + 5 * GST_MSECOND));
    Push(h.get(), {1, 2, 3}, 20 * GST_MSECOND + 999999, 0);
    Push(h.get(), {4}, GST_CLOCK_TIME_NONE, GST_BUFFER_OFFSET_NONE);
    Push(h.get(), {}, 3 * GST_SECOND, 0x100000005ull);
    Push(h.get(), RtpPacket(1, 2, 3), 0, 0x7fffffff);
    EXPECT_EQ(ReadTimingLog(log), (std::vector<TimingLine>{{0, 0, 7005, 20},
                                                           {1, -1, 7005, kUnknownMs},
                                                           {2, 5, 7005, 3000},
                                                           {3, 0x7fffffff, 7005, 0}}));
}

TEST(RtpDetect, RtpModeLogsValidPacketsAndCopiesEverything) {
    ScratchDir dir;
    const std::string log = dir.File("rtp.txt");
    const std::string data = dir.File("data.raw");
    Harness h = MakeDetect();
    g_object_set(h->element, "rtpmonitoring", log.c_str(), "datafile", data.c_str(), nullptr);
    const GstClockTime base = gst_element_get_base_time(h->element);
    ASSERT_TRUE(gst_harness_set_time(h.get(), base + 42 * GST_MSECOND));

    const std::vector<uint8_t> valid = RtpPacket(1000, 0xfffffff0u, 160);
    const std::vector<uint8_t> with_csrcs = RtpPacket(65535, 8000, 20, 2);
    std::vector<uint8_t> truncated(valid.begin(), valid.begin() + 8);
    // Fifteen CSRCs announced in a packet that holds none of them.
    std::vector<uint8_t> bad_csrc(valid.begin(), valid.begin() + 16);
    bad_csrc[0] = 0x8f;
    std::vector<uint8_t> bad_version = valid;
    bad_version[0] = 0x40;
    std::string copied;
    for (const std::vector<uint8_t>* p : std::initializer_list<const std::vector<uint8_t>*>{
             &valid, &truncated, &bad_csrc, &with_csrcs, &bad_version, &valid})
        copied += Push(h.get(), *p, 5 * GST_SECOND);
    g_object_set(h->element, "datafile", nullptr, nullptr);

    EXPECT_EQ(ReadTimingLog(log), (std::vector<TimingLine>{{1000, 160, 42, 0xfffffff0u},
                                                           {65535, 20, 42, 8000},
                                                           {1000, 160, 42, 0xfffffff0u}}));
    EXPECT_EQ(ReadFile(data), copied);
}

// "logfile" after "rtpmonitoring" renames the log but keeps RTP mode; both
// read back the one log name.
TEST(RtpDetect, LogfileAfterRtpMonitoringKeepsRtpMode) {
    ScratchDir dir;
    Harness h = MakeDetect();
    const std::string first = dir.File("first.txt");
    const std::string second = dir.File("second.txt");
    g_object_set(h->element, "rtpmonitoring", first.c_str(), nullptr);
    Push(h.get(), RtpPacket(7, 70, 4));
    g_object_set(h->element, "logfile", second.c_str(), nullptr);
    Push(h.get(), {0, 1, 2, 3});
    Push(h.get(), RtpPacket(8, 80, 5));
    gchar* rtp = nullptr;
    gchar* logfile = nullptr;
    g_object_get(h->element, "rtpmonitoring", &rtp, "logfile", &logfile, nullptr);
    EXPECT_EQ(second, rtp);
    EXPECT_EQ(second, logfile);
    g_free(rtp);
    g_free(logfile);
    ASSERT_EQ(ReadTimingLog(first).size(), 1u);
    EXPECT_EQ(ReadTimingLog(first)[0].first, 7);
    const std::vector<TimingLine> lines = ReadTimingLog(second);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 8);
    EXPECT_EQ(lines[0].second, 5);
    EXPECT_EQ(lines[0].time_ms, 80u);
}

// A file read in blocks through the probe in a pipeline: the data file is
// byte for byte the input, and the log has one line per block with the
// block's byte offset.
TEST(RtpDetect, DataFileOfAPipelineIsByteIdentical) {
    ScratchDir dir;
    const std::string in = dir.File("in.bin");
    const std::string out = dir.File("out.bin");
    const std::string log = dir.File("log.txt");
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    FILE* f = fopen(in.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    const ToolResult r =
        RunTool({"gst-launch-1.0", "-q", "filesrc", "location=" + in, "blocksize=3000", "!",
                 "ruvodetect", "datafile=" + out, "logfile=" + log, "!", "fakesink"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    const ToolResult cmp = RunTool({"cmp", in, out});
    EXPECT_TRUE(cmp.exited_zero) << cmp.out << cmp.err;
    const std::vector<TimingLine> lines = ReadTimingLog(log);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(lines[i].first, i);
        EXPECT_EQ(lines[i].second, i * 3000);
    }
}

// The file-name properties of the probes follow the plugin's rule: a new
// name closes the old file, and NULL leaves none open.
TEST(ProbeLogFile, TruncatesAtOnceAndClosesOnNull) {
    InitGstForTests();
    for (const char* factory :
         {"ruvoaudiomark", "ruvoaudiodetect", "ruvovideomark", "ruvovideodetect", "ruvodetect"}) {
        SCOPED_TRACE(factory);
        ScratchDir dir;
        const std::string a = dir.File("a.txt");
        FILE* f = fopen(a.c_str(), "w");
        fputs("old\n", f);
        fclose(f);
        GstElement* e = gst_element_factory_make(factory, nullptr);
        ASSERT_NE(e, nullptr);
        g_object_set(e, "logfile", a.c_str(), nullptr);
        EXPECT_EQ(ReadFile(a), "") << "truncated at once";
        gchar* name = nullptr;
        g_object_get(e, "logfile", &name, nullptr);
        EXPECT_EQ(a, name);
        g_free(name);
        g_object_set(e, "logfile", nullptr, nullptr);
        g_object_get(e, "logfile", &name, nullptr);
        EXPECT_EQ(name, nullptr);
        gst_object_unref(e);
    }
}

} // namespace
