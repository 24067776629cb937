// GStreamer set-up for the plugin's tests: the plugin is found in the build's
// plugin folder (lib/gstreamer-1.0), with a registry file of each test
// program's own, and the command-line tools run as child processes.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include "pipeline_run.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Sets GST_PLUGIN_PATH and the private registry and initialises GStreamer
// (once per process).
void InitGstForTests();

// The build's plugin folder, which holds libruvoaudio.so and nothing else.
std::string PluginDir();

// A fresh scratch folder for the calling test, removed by the caller's
// ScratchDir destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ToolResult {
    bool exited_zero = false;
    std::string out;
    std::string err;
};

// Runs a GStreamer command-line tool (argv[0] looked up in PATH) with the
// test environment.
ToolResult RunTool(const std::vector<std::string>& argv);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

struct HarnessDeleter {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};
using Harness = std::unique_ptr<GstHarness, HarnessDeleter>;

// A harness around a new element of `factory`, with the given caps on the
// harness' source (the element's input) and sink (its output).
Harness MakeHarness(const char* factory, const std::string& in_caps, const std::string& out_caps);

// "audio/x-raw" caps of interleaved samples in host order ("F32" or "S16").
std::string RawCaps(const char* format, int rate, int channels);

// Buffers of samples, and samples out of buffers.
GstBuffer* BufferOf(const void* data, size_t bytes);
template <typename T> GstBuffer* BufferOf(const std::vector<T>& v) {
    return BufferOf(v.data(), v.size() * sizeof(T));
}
template <typename T> std::vector<T> SamplesOf(GstBuffer* buf) {
    std::vector<T> v(gst_buffer_get_size(buf) / sizeof(T));
    if (!v.empty())
        gst_buffer_extract(buf, 0, v.data(), v.size() * sizeof(T));
    return v;
}

// Collects the messages of one GStreamer debug category from the level given
// on, while it lives.
class DebugLogCapture {
public:
    DebugLogCapture(const char* category, GstDebugLevel level);
    ~DebugLogCapture();
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;
    // Whether a message containing `text` was logged at `level`.
    bool Logged(GstDebugLevel level, const std::string& text) const;

private:
    static void Collect(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                        const gchar* function, gint line, GObject* object, GstDebugMessage* message,
                        gpointer data);
    std::string category_;
    mutable std::mutex lock_;
    std::vector<std::pair<GstDebugLevel, std::string>> messages_;
};
