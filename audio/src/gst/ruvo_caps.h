/* Pad template caps shared by the plugin's audio elements. Samples are in
 * host byte order. */
#ifndef RUVO_CAPS_H
#define RUVO_CAPS_H

#include <gst/audio/audio-format.h>

/* 32-bit float at 32 or 48 kHz and 16-bit integer at 8 to 48 kHz, mono or
 * stereo. */
#define RUVO_CAPS_CONVERTIBLE                                                                      \
    "audio/x-raw, format = (string) " GST_AUDIO_NE(                                                \
        F32) ", layout = (string) interleaved, "                                                   \
             "rate = (int) { 32000, 48000 }, channels = (int) [ 1, 2 ]; "                          \
             "audio/x-raw, format = (string) " GST_AUDIO_NE(                                       \
                 S16) ", layout = (string) interleaved, "                                          \
                      "rate = (int) { 8000, 16000, 32000, 48000 }, channels = (int) [ 1, 2 ]"

/* The engine's own format: 48 kHz mono 32-bit float. */
#define RUVO_CAPS_FLOAT_48K_MONO                                                                   \
    "audio/x-raw, format = (string) " GST_AUDIO_NE(F32) ", layout = (string) interleaved, "        \
                                                        "rate = (int) 48000, channels = (int) 1"

#endif
