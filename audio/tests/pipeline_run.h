// Running a pipeline as gst-launch-1.0 does, for the plugin's tests: until
// EOS, an error or a time limit, with what it posted on the bus; and WAV
// files for filesrc ! wavparse and from wavenc ! filesink.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

// What a pipeline posted while it ran (RunPipeline).
struct PipelineRun {
    bool eos = false;                  // EOS reached the pipeline
    bool timed_out = false;            // neither EOS nor an error within the time given
    std::vector<std::string> errors;   // "element: message"
    std::vector<std::string> warnings; // "element: message"
};

// Builds a pipeline from a gst-launch-1.0 description (GStreamer must be
// initialised), hands it to `setup`
// (probes, signals) and plays it until EOS, an error or `timeout_s` seconds
// of real time, then stops it. A pipeline that stalls thus fails the test
// instead of hanging it.
PipelineRun RunPipeline(const std::string& description, double timeout_s,
                        const std::function<void(GstElement* pipeline)>& setup = {});

// Writes mono 48 kHz float samples as a WAV file (what filesrc ! wavparse
// reads).
bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate = 48000);

// A WAV file's first channel, full scale 1 whatever its sample format;
// rate 0 when the file cannot be read.
struct WavFile {
    int rate = 0;
    std::vector<float> samples;
};
WavFile ReadWav(const std::string& path);
