/* Impulse measurement of the analysis and synthesis banks in tandem. */
#include "filterbank_probe.h"

#include "filterbank.h"

#include <math.h>
#include <string.h>

/* Frames until the impulse response has died out: the analysis window and
 * the synthesis window together span under 17 frames. */
#define PROBE_FRAMES 20

int filterbank_measure_impulse(int phase, filterbank_impulse_result* result) {
    analyse* a = analyse_create();
    synth* s = synth_create();
    if (!a || !s) {
        analyse_free(a);
        synth_free(s);
        return -1;
    }
    /* The impulse goes into the second frame, so the first runs on silence. */
    const int impulse_at = AEC_FRAME_LEN + phase;
    float frame[AEC_FRAME_LEN];
    float out[AEC_FRAME_LEN];
    double energy = 0.0;
    double peak = -1.0;
    int peak_at = 0;
    float at_delay = 0.0f;
    for (int f = 0; f < PROBE_FRAMES; f++) {
        memset(frame, 0, sizeof frame);
        if (f == 1)
            frame[phase] = 1.0f;
        analyse_begin_frame(a);
        analyse_process(a, frame, analyse_window_for_frame(a));
        synth_begin_frame(s);
        synth_process(s, analyse_spectrum(a), out);
        for (int n = 0; n < AEC_FRAME_LEN; n++) {
            const int t = f * AEC_FRAME_LEN + n;
            const double v = out[n];
            energy += v * v;
            if (fabs(v) > peak) {
                peak = fabs(v);
                peak_at = t;
            }
            if (t == impulse_at + AEC_BANK_DELAY)
                at_delay = out[n];
        }
    }
    result->peak_delay = peak_at - impulse_at;
    result->amplitude = at_delay;
    result->energy = (float)energy;
    analyse_free(a);
    synth_free(s);
    return 0;
}
