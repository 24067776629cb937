// Test signals for the G.729 voice-activity detector and its element.
#include "vad_signals.h"

#include "gst_test_env.h"

#include <gst/app/gstappsink.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

std::vector<float> SynthesisedSpeech(const std::string& text, float peak) {
    InitGstForTests();
    ScratchDir dir;
    const std::string wav = dir.File("speech.wav");
    // The synthesiser runs without the sanitizer runtimes that the test
    // environment preloads for GStreamer's tools (it hangs under them).
    gchar** env = g_environ_unsetenv(g_get_environ(), "LD_PRELOAD");
    // It opens the sound server even to write a file, and the server's
    // client makes a runtime folder (under $XDG_RUNTIME_DIR, else under the
    // home, pointing into $TMPDIR): it runs with a home, a temporary folder
    // and a runtime folder in the scratch folder, removed after.
    const std::string session = dir.File("session");
    g_mkdir(session.c_str(), 0700);
    for (const char* variable : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR"})
        env = g_environ_setenv(env, variable, session.c_str(), TRUE);
    const gchar* argv[] = {"espeak-ng", "-v", "en", "-w", wav.c_str(), text.c_str(), nullptr};
    gint status = 0;
    const gboolean spawned =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), env,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    g_strfreev(env);
    std::error_code ignored;
    std::filesystem::remove_all(session, ignored);
    if (!spawned || !g_spawn_check_wait_status(status, nullptr))
        return {};
    const std::string desc = "filesrc location=\"" + wav +
                             "\" ! wavparse ! audioconvert ! audioresample ! "
                             "audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
                             "appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return {};
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<float> out;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* buf = gst_sample_get_buffer(sample);
        const size_t n = gst_buffer_get_size(buf) / sizeof(float);
        const size_t at = out.size();
        out.resize(at + n);
        gst_buffer_extract(buf, 0, out.data() + at, n * sizeof(float));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    float max = 0.0f;
    for (float v : out)
        max = std::max(max, std::fabs(v));
    if (max > 0.0f)
        for (float& v : out)
            v *= peak / max;
    return out;
}

std::vector<float> WithPauses(const std::vector<float>& utterance, int lead, int gap, int copies) {
    std::vector<float> x(static_cast<size_t>(lead) * kBlock, 0.0f);
    for (int c = 0; c < copies; c++) {
        x.insert(x.end(), utterance.begin(), utterance.end());
        x.resize((x.size() / kBlock + gap) * kBlock, 0.0f);
    }
    return x;
}

std::vector<float> SpeechLikeBursts(int lead, int on, int off, int bursts, float peak) {
    std::vector<float> x(static_cast<size_t>(lead) * kBlock, 0.0f);
    const double rate = 48000.0;
    for (int b = 0; b < bursts; b++) {
        const int n = on * kBlock;
        double phase = 0.0;
        for (int i = 0; i < n; i++) {
            const double t = i / rate;
            const double f0 = 110.0 + 70.0 * (0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t + b));
            phase += 2 * M_PI * f0 / rate;
            double v = 0.0;
            for (int h = 1; f0 * h < 3500.0; h++) {
                const double f = f0 * h;
                // Two formants, near 700 Hz and 1200 Hz.
                const double g = 1.0 / (1.0 + std::pow((f - 700.0) / 250.0, 2)) +
                                 0.6 / (1.0 + std::pow((f - 1200.0) / 300.0, 2)) + 0.02;
                v += g * std::sin(h * phase);
            }
            const double syllable = 0.55 - 0.45 * std::cos(2 * M_PI * 4.0 * t);
            x.push_back(static_cast<float>(0.25 * peak * syllable * v));
        }
        x.resize(x.size() + static_cast<size_t>(off) * kBlock, 0.0f);
    }
    return x;
}

std::vector<float> WhiteNoise(size_t n, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, rms);
    std::vector<float> x(n);
    for (float& v : x)
        v = static_cast<float>(dist(rng));
    return x;
}

std::vector<bool> ActiveBlocks(const std::vector<float>& clean) {
    const size_t blocks = clean.size() / kBlock;
    std::vector<double> power(blocks, 0.0);
    double max = 0.0;
    for (size_t k = 0; k < blocks; k++) {
        for (int i = 0; i < kBlock; i++)
            power[k] += double(clean[k * kBlock + i]) * clean[k * kBlock + i];
        power[k] /= kBlock;
        max = std::max(max, power[k]);
    }
    std::vector<bool> active(blocks);
    for (size_t k = 0; k < blocks; k++)
        active[k] = power[k] > max * 1e-4;
    return active;
}

std::vector<float> MixAtSnr(const std::vector<float>& clean, double snr_db, unsigned seed) {
    const std::vector<bool> active = ActiveBlocks(clean);
    double power = 0.0;
    size_t count = 0;
    for (size_t k = 0; k < active.size(); k++) {
        if (!active[k])
            continue;
        for (int i = 0; i < kBlock; i++)
            power += double(clean[k * kBlock + i]) * clean[k * kBlock + i];
        count += kBlock;
    }
    const double rms = std::sqrt(power / std::max<size_t>(count, 1) / std::pow(10.0, snr_db / 10));
    std::vector<float> x = WhiteNoise(clean.size(), rms, seed);
    for (size_t i = 0; i < x.size(); i++)
        x[i] += clean[i];
    return x;
}

std::vector<int16_t> DetectorFrame(const float* block) {
    std::vector<int16_t> frame(kG729Frame);
    for (int i = 0; i < kG729Frame; i++) {
        const double v = std::nearbyint(double(block[i * 6]) * 32768.0);
        frame[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return frame;
}
