// GStreamer set-up for the plugin's tests.
#include "gst_test_env.h"

#include <glib/gstdio.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <limits.h>
#include <unistd.h>

namespace {

// Resolves the running program's own path through the /proc/self/exe link. readlink does not
// terminate its output, so the string is built from the returned length; an error gives an empty
// string.
std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Sanitizer runtimes this program was linked with, the address sanitizer's
// first. A child tool that loads the sanitized plugin needs them preloaded,
// ahead of everything else.
std::string SanitizerPreload() {
    // Scans this process's memory mappings. Lines without a '/' carry no file and are skipped; for
    // the rest, the path runs from the first '/' to the end of the line.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string asan;
    std::string ubsan;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const std::string base = path.substr(path.rfind('/') + 1);
        // rfind at position 0 is a starts-with test, so a base name with anything after ".so"
        // still matches.
        if (base.rfind("libasan.so", 0) == 0)
            asan = path;
        else if (base.rfind("libubsan.so", 0) == 0)
            ubsan = path;
    }
    // With one runtime found, plain concatenation yields just that path, since the other is empty.
    // With none it yields "", which the caller takes as nothing to preload. With both, the paths
    // are joined by ':' as LD_PRELOAD expects.
    if (asan.empty() || ubsan.empty())
        return asan + ubsan;
    return asan + ":" + ubsan;
}

} // namespace

// RUVO_PLUGIN_DIR is a string macro supplied at compile time.
std::string PluginDir() {
    return RUVO_PLUGIN_DIR;
}

void InitGstForTests() {
    // call_once runs the environment set-up and gst_init a single time per process, even when
    // several tests or threads get here. Every helper below calls this first, so tests need not.
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string self = SelfPath();
        // For /build/bin/foo_test, bin is /build/bin and the registry becomes
        // /build/gst-test-registry/foo_test.bin, one file per test program.
        const std::string bin = self.substr(0, self.rfind('/'));
        const std::string registry_dir = bin + "/../gst-test-registry";
        g_mkdir_with_parents(registry_dir.c_str(), 0755);
        const std::string registry = registry_dir + "/" + self.substr(self.rfind('/') + 1) + ".bin";
        // These must be set before gst_init reads them to build or load the registry. Child tools
        // spawned by RunTool inherit them too.
        g_setenv("GST_PLUGIN_PATH", PluginDir().c_str(), TRUE);
        g_setenv("GST_REGISTRY", registry.c_str(), TRUE);
        // Both the versioned and the plain variable name point at the same file.
        g_setenv("GST_REGISTRY_1_0", registry.c_str(), TRUE);
        const std::string preload = SanitizerPreload();
        if (!preload.empty()) {
            // For children only: this process read its options at start.
            g_setenv("LD_PRELOAD", preload.c_str(), TRUE);
            // With leak detection off, leaks reported when a sanitized child exits do not change
            // the exit status RunTool checks.
            g_setenv("ASAN_OPTIONS", "detect_leaks=0", TRUE);
        }
        gst_init(nullptr, nullptr);
    });
}

ScratchDir::ScratchDir() {
    // g_dir_make_tmp replaces XXXXXX and creates the folder under the temp directory. On failure
    // path_ stays empty, which the destructor takes as nothing to remove.
    gchar* dir = g_dir_make_tmp("ruvoaudio-test-XXXXXX", nullptr);
    path_ = dir != nullptr ? dir : "";
    g_free(dir);
}

ScratchDir::~ScratchDir() {
    if (path_.empty())
        return;
    // Entries are removed first because g_rmdir deletes only an empty folder.
    GDir* dir = g_dir_open(path_.c_str(), 0, nullptr);
    if (dir != nullptr) {
        while (const gchar* name = g_dir_read_name(dir))
            g_remove((path_ + "/" + name).c_str());
        g_dir_close(dir);
    }
    g_rmdir(path_.c_str());
}

ToolResult RunTool(const std::vector<std::string>& argv) {
    InitGstForTests();
    // g_spawn_sync wants a NULL-terminated array of non-const strings. These pointers borrow
    // argv's strings, which live for the whole call.
    std::vector<gchar*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    ToolResult result;
    // G_SPAWN_SEARCH_PATH finds argv[0] in PATH, and the null envp passes on this process's
    // environment. If spawning fails, the default result is returned: exited_zero false and empty
    // output.
    if (g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     &err, &status, nullptr)) {
        // True only for a normal exit with code 0, so a crash or signal also counts as failure.
        result.exited_zero = g_spawn_check_wait_status(status, nullptr);
        result.out = out != nullptr ? out : "";
        result.err = err != nullptr ? err : "";
    }
    // g_free accepts null, so both are freed whether or not the spawn succeeded.
    g_free(out);
    g_free(err);
    return result;
}

std::string ReadFile(const std::string& path) {
    // Binary mode returns the bytes unchanged, zero bytes included.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Harness MakeHarness(const char* factory, const std::string& in_caps, const std::string& out_caps) {
    InitGstForTests();
    // The Harness deleter tears the harness down when the last owner drops it. in_caps go on the
    // pad feeding the element, out_caps on the pad receiving its output.
    Harness h(gst_harness_new(factory));
    gst_harness_set_caps_str(h.get(), in_caps.c_str(), out_caps.c_str());
    return h;
}

std::string RawCaps(const char* format, int rate, int channels) {
    // On a little-endian host, RawCaps("F32", 48000, 1) gives "audio/x-raw, format=(string)F32LE,
    // layout=(string)interleaved, rate=(int)48000, channels=(int)1".
    const bool le = G_BYTE_ORDER == G_LITTLE_ENDIAN;
    return std::string("audio/x-raw, format=(string)") + format + (le ? "LE" : "BE") +
           ", layout=(string)interleaved, rate=(int)" + std::to_string(rate) + ", channels=(int)" +
           std::to_string(channels);
}

GstBuffer* BufferOf(const void* data, size_t bytes) {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    // A zero-size buffer is left unfilled, so data may be null for it.
    if (bytes > 0)
        gst_buffer_fill(buf, 0, data, bytes);
    return buf;
}

DebugLogCapture::DebugLogCapture(const char* category, GstDebugLevel level) : category_(category) {
    InitGstForTests();
    gst_debug_set_threshold_for_name(category, level);
    // this is the user data, so Collect reaches the instance. The destructor removes the hook by
    // the same pointer before the object goes away.
    gst_debug_add_log_function(&DebugLogCapture::Collect, this, nullptr);
}

DebugLogCapture::~DebugLogCapture() {
    gst_debug_remove_log_function_by_data(this);
    gst_debug_unset_threshold_for_name(category_.c_str());
}

void DebugLogCapture::Collect(GstDebugCategory* category, GstDebugLevel level, const gchar*,
                              const gchar*, gint, GObject*, GstDebugMessage* message,
                              gpointer data) {
    auto* self = static_cast<DebugLogCapture*>(data);
    // The hook receives every category's messages, so anything outside this instance's category is
    // dropped before taking the lock.
    if (self->category_ != gst_debug_category_get_name(category))
        return;
    // Log functions may run on streaming threads, so messages_ is guarded by lock_ here and in
    // Logged.
    std::lock_guard<std::mutex> guard(self->lock_);
    // The formatted text is copied into a string and stored beside its level.
    self->messages_.emplace_back(level, gst_debug_message_get(message));
}

bool DebugLogCapture::Logged(GstDebugLevel level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    // A match needs the exact level plus a substring, so the same text at another level does not
    // count.
    for (const auto& m : messages_) {
        if (m.first == level && m.second.find(text) != std::string::npos)
            return true;
    }
    return false;
}
