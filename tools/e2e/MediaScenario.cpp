// media-scenario: a call's audio through the GStreamer plugin on the
// simulated machine. It prepares the machine's audio devices (registers the
// simulated Core Audio and gives the microphone the loudspeaker's echo
// through a room's impulse response plus near-end speech), then plays
// far-end speech through duplexaudiosink while duplexaudiosrc captures the
// near end with the echo canceller on, through the level VAD, the G.729
// splitter and the converter to 16 kHz. It prints what a media engineer
// checks and exits with 1 when a figure is off its bound.
// The Windows types come before GLib's.
#include <media/control.h>
#include <media/endpoint_control.h>
#include <win32/control.h>

#include "DeviceTimeClock.h"
#include "ScenarioMachine.h"

#include <glib/gstdio.h>
#include <gst/gst.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480; // 10 ms
// The simulated machine's default endpoints (<media/endpoint_control.h>).
const char kSpeakerId[] = "{0.0.0.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a01}";
const char kMicrophoneId[] = "{0.0.1.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a02}";

// The bounds the figures must meet. They separate a working chain (about 25
// to 30 dB, 75 to 100 % and 75 to 100 %, also on a loaded machine) from a
// broken one (without the canceller 0 dB and 1 % of the far-end-only blocks).
constexpr double kMinEchoReductionDb = 15.0;
constexpr double kMinFarEndOnlyAsNonSpeech = 0.60;
constexpr double kMinNearEndAsSpeech = 0.60;

// The room's noise at the microphone (RMS, full scale 1).
constexpr double kRoomNoiseRms = 0.002;

const char kFarEndText[] =
    "Good morning, everyone. Thanks for joining the review. The numbers for the third quarter "
    "came in above the forecast, and the new office opens in March.";
const char kNearEndText[] = "Thanks. Could you send the slides after the call?";

std::string g_root;
int g_step = 0;
int g_failures = 0;

void report(const std::string& title, bool ok, const std::string& detail) {
    ++g_step;
    if (!ok)
        ++g_failures;
    std::printf("[%2d] %-58s %s\n", g_step, title.c_str(), ok ? "ok" : "FAILED");
    std::istringstream lines(detail);
    for (std::string line; std::getline(lines, line);)
        std::printf("       %s\n", line.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percent(double share) {
    return fixed(100.0 * share, 1) + " %";
}

// --- signals ------------------------------------------------------------------

bool writeWav(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t count = sf_count_t(samples.size());
    const bool written = sf_write_float(file, samples.data(), count) == count;
    return sf_close(file) == 0 && written;
}

// Mono float samples of a WAV file at 48 kHz, converted by GStreamer.
std::vector<float> decode(const std::string& path) {
    std::vector<float> samples;
    const std::string description = "filesrc location=\"" + path +
                                    "\" ! wavparse ! audioconvert ! audioresample ! "
                                    "audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
                                    "fakesink name=out signal-handoffs=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return samples;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer* buf, GstPad*, gpointer data) {
                         auto* out = static_cast<std::vector<float>*>(data);
                         const size_t n = gst_buffer_get_size(buf) / sizeof(float);
                         const size_t at = out->size();
                         out->resize(at + n);
                         gst_buffer_extract(buf, 0, out->data() + at, n * sizeof(float));
                     }),
                     &samples);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok)
        samples.clear();
    return samples;
}

// Speech synthesised by espeak-ng at 48 kHz, scaled to `peak`; empty when
// espeak-ng cannot be run.
std::vector<float> speech(const std::string& text, const std::string& voice, float peak) {
    const std::string wav = g_root + "/media/tts.wav";
    gchar** env = g_environ_unsetenv(g_get_environ(), "LD_PRELOAD");
    // espeak-ng opens the sound server even to write a file, and the
    // server's client makes a runtime folder (under $XDG_RUNTIME_DIR, else
    // under the home, pointing into $TMPDIR): it runs with its home,
    // temporary folder and runtime folder in a folder of the machine,
    // removed after.
    const std::string session = g_root + "/media/speech-session";
    mkdir(session.c_str(), 0700);
    for (const char* variable : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR"})
        env = g_environ_setenv(env, variable, session.c_str(), TRUE);
    const gchar* argv[] = {"espeak-ng", "-v",         voice.c_str(), "-w",
                           wav.c_str(), text.c_str(), nullptr};
    gint status = 0;
    const gboolean spawned = g_spawn_sync(
        nullptr, const_cast<gchar**>(argv), env,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    g_strfreev(env);
    std::error_code ignored;
    std::filesystem::remove_all(session, ignored);
    if (!spawned || !g_spawn_check_wait_status(status, nullptr))
        return {};
    std::vector<float> x = decode(wav);
    g_remove(wav.c_str());
    float max = 0.0f;
    for (float v : x)
        max = std::max(max, std::fabs(v));
    if (max > 0.0f)
        for (float& v : x)
            v *= peak / max;
    return x;
}

// A room's echo path from the loudspeaker to the microphone: 2 ms of
// travel, then a tail of noise decaying by 60 dB in 150 ms, cut at 40 ms,
// scaled to an echo about 6 dB below what is played. Seeded.
std::vector<float> echoPath() {
    const int delay = kRate * 2 / 1000;
    const int tail = kRate * 40 / 1000;
    std::mt19937 random(20240611);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> h(size_t(delay + tail), 0.0f);
    double energy = 0.0;
    for (int k = 0; k < tail; k++) {
        const double decay = std::pow(10.0, -3.0 * k / (0.150 * kRate));
        const double v = noise(random) * decay;
        h[size_t(delay + k)] = float(v);
        energy += v * v;
    }
    const double gain = 0.5 / std::sqrt(energy);
    for (float& v : h)
        v = float(v * gain);
    return h;
}

// Whether each 10 ms block holds sound: within 40 dB of the loudest block.
std::vector<bool> activeBlocks(const std::vector<float>& x) {
    std::vector<double> power;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        double p = 0;
        for (int i = 0; i < kBlock; i++)
            p += double(x[b + i]) * x[b + i];
        power.push_back(p / kBlock);
    }
    const double loudest = power.empty() ? 0.0 : *std::max_element(power.begin(), power.end());
    std::vector<bool> active;
    for (double p : power)
        active.push_back(loudest > 0 && p > loudest * 1e-4);
    return active;
}

// --- the machine --------------------------------------------------------------

struct Call {
    std::vector<float> far_end;     // what the far end says, from the call's start
    std::vector<float> near_end;    // what the microphone hears besides the echo
    std::vector<float> near_speech; // its speech alone
    std::vector<float> echo_path;
    double far_end_ends = 0;    // s: end of the far end's speech
    double near_end_starts = 0; // s
    double length = 0;          // s
};

// Sets `key = value` in machine.conf, keeping its other lines.
bool setMachineSetting(const std::string& key, const std::string& value) {
    const std::string conf = g_root + "/machine.conf";
    std::ifstream in(conf);
    std::string text, line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? "" : line.substr(0, eq);
        name.erase(name.find_last_not_of(" \t") + 1);
        name.erase(0, name.find_first_not_of(" \t"));
        if (name != key)
            text += line + "\n";
    }
    in.close();
    text += key + " = " + value + "\n";
    std::ofstream out(conf, std::ios::trunc);
    out << text;
    CompatWin32_SetMachineSetting(key.c_str(), value.c_str());
    return bool(out);
}

bool prepareMachine(Call* call, std::string* detail) {
    mkdir((g_root + "/media").c_str(), 0700);
    const std::vector<float> far = speech(kFarEndText, "en", 0.5f);
    const std::vector<float> near = speech(kNearEndText, "en+f3", 0.3f);
    if (far.empty() || near.empty()) {
        *detail = "espeak-ng could not synthesise the speech (scripts/setup installs it)";
        return false;
    }
    // Far-end speech after half a second; the near end answers one second
    // after it ended; half a second more to end the call.
    const size_t lead = kRate / 2;
    call->far_end.assign(lead, 0.0f);
    call->far_end.insert(call->far_end.end(), far.begin(), far.end());
    call->far_end_ends = double(call->far_end.size()) / kRate;
    const size_t near_start = call->far_end.size() + kRate;
    call->near_end.assign(near_start, 0.0f);
    call->near_end.insert(call->near_end.end(), near.begin(), near.end());
    call->near_end.resize(call->near_end.size() + kRate / 2, 0.0f);
    call->near_speech = call->near_end;
    // The room's own noise at the microphone, about 50 dB below full scale.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, kRoomNoiseRms);
    for (float& v : call->near_end)
        v += float(noise(random));
    call->near_end_starts = double(near_start) / kRate;
    call->length = double(call->near_end.size()) / kRate;
    call->echo_path = echoPath();

    const std::string media = g_root + "/media";
    if (!writeWav(media + "/far-end.wav", call->far_end) ||
        !writeWav(media + "/near-end.wav", call->near_end) ||
        !writeWav(media + "/echo-path.wav", call->echo_path)) {
        *detail = "cannot write the sound files to " + media;
        return false;
    }
    if (!setMachineSetting("audio.microphone.echo_path", "media/echo-path.wav") ||
        !setMachineSetting("audio.microphone.near_end", "media/near-end.wav")) {
        *detail = "cannot write " + g_root + "/machine.conf";
        return false;
    }
    const HRESULT registered = CompatMedia_RegisterAudioClasses();
    if (FAILED(registered)) {
        *detail = "the simulated Core Audio did not register";
        return false;
    }
    *detail = "machine root " + g_root + "\n" +
              "the simulated Core Audio is registered: \"Speakers (Simulated Audio)\" and "
              "\"Microphone (Simulated Audio)\"\n" +
              "the microphone hears the loudspeaker through media/echo-path.wav (2 ms, "
              "RT60 150 ms, echo ~6 dB below the far end)\n" +
              "far end: " + fixed(call->far_end_ends, 1) + " s of speech (media/far-end.wav)\n" +
              "room noise at the microphone: " + fixed(20 * std::log10(kRoomNoiseRms), 0) +
              " dB full scale\n" + "near end: speech from " + fixed(call->near_end_starts, 1) +
              " s to " + fixed(call->length - 0.5, 1) + " s (media/near-end.wav)";
    return true;
}

// --- device time ---------------------------------------------------------------

// The simulated devices' time during the call. It follows real time (scaled)
// one 10 ms period at a time, and while the call runs (the microphone's
// buffers come out and the engine serves the devices), each step waits
// until the audio chain has done the one before: the loudspeaker's and the
// microphone's period threads and the duplex thread wait for device time
// again, the playout thread has refilled the loudspeaker's buffer and the
// capture thread has taken the microphone's packet. On a machine too busy
// for the real-time chain (the sanitizer build beside other tests) the call
// then runs slower rather than starved: the devices see no under-run or
// overrun that the machine's load alone caused, which no real device would
// show at every period. A step waits at most kPatience; after that the
// devices run on.
class DevicePacer {
public:
    // The longest a step waits for the chain.
    static constexpr std::chrono::milliseconds kPatience{250};

    explicit DevicePacer(double scale)
        : real_step_(std::chrono::nanoseconds(int64_t(double(kStepNanos) / scale))) {
        CompatMedia_SetDeviceClocksStepped(TRUE);
        thread_ = std::thread([this] { run(); });
    }
    ~DevicePacer() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
        CompatMedia_SetDeviceClocksStepped(FALSE);
    }
    DevicePacer(const DevicePacer&) = delete;
    DevicePacer& operator=(const DevicePacer&) = delete;

    // From the microphone's first buffer to its end, steps wait for the
    // chain.
    void setChainRunning(bool running) { chain_ = running; }
    // Steps that waited for the chain, and those in which it did not keep
    // up within kPatience.
    int paced() const { return paced_; }
    int late() const { return late_; }

private:
    static constexpr int64_t kStepNanos = 10 * 1000 * 1000;
    // The waits on device time of a running call: the two period threads
    // and the duplex thread's cycle.
    static constexpr UINT kChainWaits = 3;

    // What the device threads of the engine have done: the playout
    // thread's looks at the loudspeaker's buffer, the capture thread's
    // packets released.
    static std::pair<ULONG, ULONG> deviceThreadCalls() {
        return {CompatMedia_AudioCallCount(kSpeakerId, COMPAT_AUDIO_GET_CURRENT_PADDING),
                CompatMedia_AudioCallCount(kMicrophoneId, COMPAT_AUDIO_RELEASE_BUFFER)};
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point next = Clock::now();
        for (;;) {
            next = std::max(next + real_step_, Clock::now());
            {
                std::unique_lock<std::mutex> guard(lock_);
                if (stopped_.wait_until(guard, next, [this] { return stop_; }))
                    return;
            }
            // The chain runs once the microphone's buffers come out and the
            // engine has opened the devices (its device threads serve them).
            const std::pair<ULONG, ULONG> before = deviceThreadCalls();
            const bool chain = chain_ && before.first > 0 && before.second > 0;
            CompatMedia_AdvanceDeviceClocks(kStepNanos);
            if (!chain)
                continue;
            const Clock::time_point until = Clock::now() + kPatience;
            bool done = CompatMedia_WaitForDeviceClockWaits(kChainWaits, DWORD(kPatience.count()));
            for (;;) {
                const std::pair<ULONG, ULONG> now = deviceThreadCalls();
                if (!done || (now.first != before.first && now.second != before.second))
                    break;
                if (Clock::now() >= until)
                    done = false;
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            paced_++;
            late_ += !done;
        }
    }

    const std::chrono::nanoseconds real_step_;
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::atomic<bool> chain_{false};
    std::atomic<int> paced_{0};
    std::atomic<int> late_{0};
    std::thread thread_;
};

// --- the call -------------------------------------------------------------------

// One stream position: a buffer or a GAP event.
struct Item {
    GstClockTime pts;
    GstClockTime duration;
    bool gap;
    bool discont;
};

struct Trace {
    std::mutex lock;
    std::vector<Item> items;
    std::vector<float> samples; // the buffers' samples (float streams only)
    bool keep_samples = false;
};

GstPadProbeReturn traceItem(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<Trace*>(data);
    std::lock_guard<std::mutex> guard(t->lock);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        t->items.push_back({GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf), false,
                            GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)});
        if (t->keep_samples) {
            const size_t n = gst_buffer_get_size(buf) / sizeof(float);
            const size_t at = t->samples.size();
            t->samples.resize(at + n);
            gst_buffer_extract(buf, 0, t->samples.data() + at, n * sizeof(float));
        }
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP) {
        GstClockTime pts = 0, duration = 0;
        gst_event_parse_gap(GST_PAD_PROBE_INFO_EVENT(info), &pts, &duration);
        t->items.push_back({pts, duration, true, false});
    }
    return GST_PAD_PROBE_OK;
}

void tracePad(GstElement* pipeline, const char* element, const char* pad, Trace* trace) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(
        p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        traceItem, trace, nullptr);
    gst_object_unref(p);
    gst_object_unref(e);
}

// Where a stream breaks: items that do not begin where the one before ended.
int breaks(const std::vector<Item>& items) {
    int found = 0;
    for (size_t i = 1; i < items.size(); i++)
        if (items[i].pts != items[i - 1].pts + items[i - 1].duration)
            found++;
    return found;
}

struct Played {
    bool eos = false;
    std::vector<std::string> messages; // warnings and errors on the bus
    Trace captured;                    // duplexaudiosrc's output
    Trace speech;                      // the splitter's speech pad
    Trace converted;                   // the converter's 16 kHz output
    std::string description;
    int paced_steps = 0; // device-time steps that waited for the chain
    int late_steps = 0;  // of those, the ones it did not keep up with
};

std::string messageText(GstMessage* m) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &error, &debug);
    else
        gst_message_parse_warning(m, &error, &debug);
    std::string text = std::string(GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? "error" : "warning") +
                       " from " + GST_OBJECT_NAME(GST_MESSAGE_SRC(m)) + ": " +
                       (error ? error->message : "");
    g_clear_error(&error);
    g_free(debug);
    return text;
}

void playCall(const Call& call, Played* played) {
    const int blocks = int(call.length * 100);
    const std::string media = g_root + "/media";
    played->description = "filesrc location=" + media +
                          "/far-end.wav ! wavparse ! queue ! duplexaudiosink  "
                          "duplexaudiosrc name=mic num-buffers=" +
                          std::to_string(blocks) +
                          " ! tee name=t  t. ! queue ! fakesink name=captured  "
                          "t. ! queue ! ruvoqeltravad enable=true ! dravonvad name=vad  "
                          "vad.src ! queue ! ruvoaudioconvert name=convert ! "
                          "audio/x-raw,format=S16LE,rate=16000,channels=1 ! fakesink  "
                          "vad.src_nonspeech ! queue ! fakesink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(played->description.c_str(), &error);
    if (!pipeline || error) {
        played->messages.push_back(std::string("the pipeline cannot be built: ") +
                                   (error ? error->message : "?"));
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }
    // No cycle of the duplex thread is skipped for being late (a loaded
    // machine); the pipeline runs on device time, which the pacer steps.
    g_setenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS", "0", TRUE);
    GstClock* clock = GST_CLOCK(gst_object_ref_sink(device_time_clock_new()));
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    played->captured.keep_samples = true;
    tracePad(pipeline, "captured", "sink", &played->captured);
    tracePad(pipeline, "vad", "src", &played->speech);
    tracePad(pipeline, "convert", "src", &played->converted);

    GstBus* bus = gst_element_get_bus(pipeline);
    const double scale = std::max(CompatWin32_TimeScale(), 1e-3);
    auto pacer = std::make_unique<DevicePacer>(scale);
    GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
    GstPad* mic_src = gst_element_get_static_pad(mic, "src");
    gst_pad_add_probe(
        mic_src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* p = static_cast<DevicePacer*>(data);
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                p->setChainRunning(true);
            } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
                p->setChainRunning(false);
                return GST_PAD_PROBE_REMOVE;
            }
            return GST_PAD_PROBE_OK;
        },
        pacer.get(), nullptr);
    gst_object_unref(mic_src);
    gst_object_unref(mic);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Only a guard against a hang: device time waits for the chain, which
    // under ThreadSanitizer on a loaded two-core machine runs five to ten
    // times slower than the call.
    const GstClockTime limit = GstClockTime((20 * call.length / scale + 60) * GST_SECOND);
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, limit, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        if (!m) {
            played->messages.push_back("the pipeline did not end in time");
            break;
        }
        const GstMessageType type = GST_MESSAGE_TYPE(m);
        if (type == GST_MESSAGE_EOS)
            played->eos = true;
        else
            played->messages.push_back(messageText(m));
        gst_message_unref(m);
        if (type != GST_MESSAGE_WARNING)
            break;
    }
    played->paced_steps = pacer->paced();
    played->late_steps = pacer->late();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    pacer.reset(); // after the last buffer (and the probe that tells it)
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        played->messages.push_back(messageText(m));
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    gst_object_unref(clock);
}

// What the loudspeaker played (its first channel), from the simulated card.
std::vector<float> loudspeaker() {
    const size_t bytes = CompatMedia_GetRenderedData(kSpeakerId, nullptr, 0);
    std::vector<float> stereo(bytes / sizeof(float));
    CompatMedia_GetRenderedData(kSpeakerId, stereo.data(), stereo.size() * sizeof(float));
    std::vector<float> first;
    for (size_t i = 0; i < stereo.size(); i += 2)
        first.push_back(stereo[i]);
    return first;
}

// The energy of every other sample of x[from, to): enough for speech, and
// half the work.
double energy(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < std::min(to, x.size()); i += 2)
        e += double(x[i]) * x[i];
    return e;
}

// The echo alone: what was played through the echo path, at every other
// sample of [from, to) (zero elsewhere).
std::vector<float> echoOf(const std::vector<float>& played, const std::vector<float>& path,
                          size_t from, size_t to) {
    std::vector<float> echo(std::min(to, played.size()), 0.0f);
    const std::vector<float> reversed(path.rbegin(), path.rend());
    const size_t taps = reversed.size();
    for (size_t n = from; n < echo.size(); n += 2) {
        if (n + 1 < taps)
            continue;
        const float* x = played.data() + n + 1 - taps;
        float part[8] = {};
        size_t k = 0;
        for (; k + 8 <= taps; k += 8)
            for (size_t j = 0; j < 8; j++)
                part[j] += reversed[k + j] * x[k + j];
        float sum = 0.0f;
        for (; k < taps; k++)
            sum += reversed[k] * x[k];
        for (float p : part)
            sum += p;
        echo[n] = sum;
    }
    return echo;
}

void checkCall(const Call& call, Played& played) {
    std::lock_guard<std::mutex> g1(played.captured.lock);
    std::lock_guard<std::mutex> g2(played.speech.lock);
    std::lock_guard<std::mutex> g3(played.converted.lock);
    const std::vector<Item>& captured = played.captured.items;
    const bool whole = played.eos && captured.size() == size_t(call.length * 100);
    report("A call over the simulated devices, with no warning on the bus",
           whole && played.messages.empty(),
           "gst-launch-1.0 " + played.description + "\n" +
               (played.eos ? "the pipeline reached its end: " : "the pipeline did not end: ") +
               std::to_string(captured.size()) + " captured buffers of 10 ms\n" +
               "device time kept pace with the chain in " + std::to_string(played.paced_steps) +
               " steps of 10 ms (" + std::to_string(played.late_steps) + " not within " +
               std::to_string(DevicePacer::kPatience.count()) + " ms: then the devices ran on)\n" +
               (played.messages.empty() ? std::string("no warning or error on the bus")
                                        : "on the bus:\n" + [&] {
                                              std::string all;
                                              for (const auto& m : played.messages)
                                                  all += "  " + m + "\n";
                                              return all;
                                          }()));

    // Echo reduction: the echo the microphone picked up against what the
    // capture gave out, over the far end's speech once the canceller had
    // two seconds to converge (each stream from its own start): the median
    // over half-second stretches of speech, so that a stretch in which the
    // canceller follows a change of the echo path's delay does not decide.
    const size_t from = size_t(2.5 * kRate);
    const size_t to = size_t((call.far_end_ends - 0.2) * kRate);
    const std::vector<float> echo = echoOf(loudspeaker(), call.echo_path, from, to);
    writeWav(g_root + "/media/captured.wav", played.captured.samples);
    const size_t stretch = kRate / 2;
    std::vector<double> reductions;
    double loudest = 0;
    for (size_t at = from; at + stretch <= to; at += stretch)
        loudest = std::max(loudest, energy(echo, at, at + stretch));
    for (size_t at = from; at + stretch <= to; at += stretch) {
        const double e = energy(echo, at, at + stretch);
        if (e < loudest * 0.01) // a pause in the speech
            continue;
        reductions.push_back(
            10.0 * std::log10(e / (energy(played.captured.samples, at, at + stretch) + 1e-20)));
    }
    std::sort(reductions.begin(), reductions.end());
    const double reduction = reductions.empty() ? 0.0 : reductions[reductions.size() / 2];
    report("Echo reduction during far-end speech",
           !reductions.empty() && reduction >= kMinEchoReductionDb,
           fixed(reduction, 1) + " dB: the captured output against the echo alone, median of " +
               std::to_string(reductions.size()) + " half-second stretches of speech from " +
               fixed(double(from) / kRate, 1) + " s to " + fixed(double(to) / kRate, 1) +
               " s (lowest " + fixed(reductions.empty() ? 0.0 : reductions.front(), 1) +
               " dB, highest " + fixed(reductions.empty() ? 0.0 : reductions.back(), 1) +
               " dB; bound: at least " + fixed(kMinEchoReductionDb, 0) + " dB)");

    // The splitter's judgement, block by block of the captured stream.
    const GstClockTime origin = captured.empty() ? 0 : captured.front().pts;
    std::vector<bool> speech_block(captured.size(), false);
    for (const Item& item : played.speech.items)
        if (!item.gap && item.pts >= origin) {
            const size_t k = size_t((item.pts - origin + 5 * GST_MSECOND) / (10 * GST_MSECOND));
            if (k < speech_block.size())
                speech_block[k] = true;
        }
    const std::vector<bool> far_active = activeBlocks(call.far_end);
    const std::vector<bool> near_active = activeBlocks(call.near_speech);
    int far_only = 0, far_only_nonspeech = 0, near = 0, near_speech = 0;
    for (size_t k = 0; k < captured.size(); k++) {
        const bool far = k >= 250 && k < far_active.size() && far_active[k];
        const bool talk = k < near_active.size() && near_active[k];
        if (far && !talk) {
            far_only++;
            far_only_nonspeech += !speech_block[k];
        }
        if (talk && !far) {
            near++;
            near_speech += speech_block[k];
        }
    }
    const double far_share = far_only ? double(far_only_nonspeech) / far_only : 0.0;
    const double near_share = near ? double(near_speech) / near : 0.0;
    report("Far-end-only blocks go to the non-speech pad",
           far_only > 0 && far_share >= kMinFarEndOnlyAsNonSpeech,
           percent(far_share) + " of " + std::to_string(far_only) +
               " blocks of far-end speech alone (after 2.5 s) judged non-speech by dravonvad "
               "(bound: at least " +
               percent(kMinFarEndOnlyAsNonSpeech) + ")");
    report("Near-end speech goes to the speech pad", near > 0 && near_share >= kMinNearEndAsSpeech,
           percent(near_share) + " of " + std::to_string(near) +
               " blocks of near-end speech passed on \"src\" (bound: at least " +
               percent(kMinNearEndAsSpeech) + ")");

    // Contiguity: the captured buffers follow each other without a gap or
    // a discontinuity; on the converter's output, buffers and GAP events
    // together cover the call.
    int disconts = 0;
    for (size_t i = 1; i < captured.size(); i++)
        disconts += captured[i].discont;
    const int captured_breaks = breaks(captured);
    const int converted_breaks = breaks(played.converted.items);
    GstClockTime covered = 0;
    int converted_buffers = 0;
    for (const Item& item : played.converted.items) {
        covered += item.duration;
        converted_buffers += !item.gap;
    }
    const GstClockTime expected = GstClockTime(captured.size()) * 10 * GST_MSECOND;
    const bool converted_whole = covered + GST_MSECOND >= expected && covered <= expected;
    report("Buffers and timestamps contiguous",
           !captured.empty() && captured_breaks == 0 && disconts == 0 && converted_breaks == 0 &&
               converted_whole,
           "captured: " + std::to_string(captured.size()) + " buffers, " +
               std::to_string(captured_breaks) + " breaks in the timestamps, " +
               std::to_string(disconts) + " discontinuities\n" +
               "16 kHz output: " + std::to_string(converted_buffers) + " buffers and " +
               std::to_string(played.converted.items.size() - size_t(converted_buffers)) +
               " gaps covering " + fixed(double(covered) / GST_SECOND, 2) + " s of " +
               fixed(double(expected) / GST_SECOND, 2) + " s, " + std::to_string(converted_breaks) +
               " breaks");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr,
                     "Usage: %s\n\nPlays a call's audio through the GStreamer plugin on the "
                     "simulated machine $OSTWICK_MACHINE_ROOT (a new temporary one when unset).\n",
                     argv[0]);
        return 2;
    }
    g_root = e2e::openScenarioMachine("media-scenario");
    if (g_root.empty())
        return 1;
    // The build's plugin folder (which holds GStreamer plugins only), with a
    // registry of the machine's own.
    const char* path = std::getenv("GST_PLUGIN_PATH");
    setenv("GST_PLUGIN_PATH",
           (std::string(RUVO_PLUGIN_DIR) + (path && *path ? std::string(":") + path : "")).c_str(),
           1);
    setenv("GST_REGISTRY", (g_root + "/gst-registry.bin").c_str(), 1);
    // Plugins are scanned in this process, which has whatever runtime a
    // sanitizer build of the plugin needs.
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
    std::printf("A call's audio through the GStreamer plugin (time runs %gx)\n",
                CompatWin32_TimeScale());

    Call call;
    std::string detail;
    const bool prepared = prepareMachine(&call, &detail);
    report("Prepare the simulated audio devices", prepared, detail);
    if (prepared) {
        Played played;
        playCall(call, &played);
        checkCall(call, played);
    }
    std::printf("%s: %d step%s, %d failed. Sound files (captured.wav: what the near end "
                "sent): %s/media\n",
                g_failures ? "FAILED" : "DONE", g_step, g_step == 1 ? "" : "s", g_failures,
                g_root.c_str());
    return g_failures ? 1 : 0;
}
