// Running a pipeline until EOS, an error or a time limit.
#include "pipeline_run.h"

#include <sndfile.h>

#include <chrono>
#include <cstdint>

namespace {

// Builds "element: message" from the name of the posting object and the GError text. An ERROR
// message is parsed as an error and anything else as a warning, so callers pass only those two
// types.
std::string MessageText(GstMessage* msg) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
        gst_message_parse_error(msg, &error, &debug);
    else
        gst_message_parse_warning(msg, &error, &debug);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " +
                       (error != nullptr ? error->message : "");
    // After parsing, the GError and the debug string belong to this function. Both are released
    // here, and only the text is kept.
    g_clear_error(&error);
    g_free(debug);
    return text;
}

} // namespace

PipelineRun RunPipeline(const std::string& description, double timeout_s,
                        const std::function<void(GstElement*)>& setup) {
    PipelineRun run;
    GError* error = nullptr;
    // gst_parse_launch can return a pipeline together with an error. Both that case and a null
    // pipeline count as a parse failure, and any pipeline that was built is released.
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        run.errors.push_back(std::string("parse: ") + (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return run;
    }
    // setup runs before the pipeline plays, so probes and signal handlers attached there see the
    // first buffers.
    if (setup)
        setup(pipeline);
    GstBus* bus = gst_element_get_bus(pipeline);
    // A failed start records an error. Because the loop below runs only while errors is empty, a
    // failed start skips the loop entirely.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        run.errors.push_back("the pipeline did not start");
    // The deadline is fixed once, before the loop, so time spent handling warnings counts against
    // it. For example, timeout_s = 0.5 gives 500 ms for the whole run.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeout_s * 1000));
    while (run.errors.empty() && !run.eos) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            run.timed_out = true;
            break;
        }
        // The wait is exactly the time still left, in nanoseconds, so the pop returns by the
        // deadline. A null result just goes back round to check the deadline again.
        const GstClockTime wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, wait,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        if (msg == nullptr)
            continue;
        switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_EOS:
            run.eos = true;
            break;
        case GST_MESSAGE_ERROR:
            run.errors.push_back(MessageText(msg));
            break;
        default:
            run.warnings.push_back(MessageText(msg));
            break;
        }
        gst_message_unref(msg);
    }
    // The pipeline is set to NULL before the bus is drained, so warnings posted while it stops are
    // already queued. Errors posted at this point are not collected.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Warnings posted while stopping.
    while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        run.warnings.push_back(MessageText(msg));
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return run;
}

// Writes one channel as 32-bit float WAV. It returns true only when every sample was written and
// the file closed without error.
bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    const sf_count_t count = static_cast<sf_count_t>(samples.size());
    const bool written = sf_write_float(file, samples.data(), count) == count;
    // sf_close is called even after a short write, so the file is never left open.
    return sf_close(file) == 0 && written;
}

WavFile ReadWav(const std::string& path) {
    WavFile wav;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return wav;
    // Frames are interleaved, info.frames x channels floats in all. The loop below keeps every
    // channels-th value, which is the first channel: with 2 channels and 3 frames it keeps indices
    // 0, 2 and 4.
    std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // A short read returns rate 0 and no samples, the same result as a file that cannot be opened.
    if (read != info.frames)
        return wav;
    wav.rate = info.samplerate;
    for (size_t i = 0; i < frames.size(); i += static_cast<size_t>(info.channels))
        wav.samples.push_back(frames[i]);
    return wav;
}
