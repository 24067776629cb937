/* Voice-activity level from the excess of a frame's power over an adaptive
 * noise floor. */
#include "vad_level_detector.h"

#include <math.h>
#include <stdlib.h>

struct VadLevelDetector {
    bool enabled;
    unsigned frame_length;
    float floor;
    int rise_counter;
    float floor_max;
    float floor_min;
    float scale;
    float power;
    unsigned level;
    unsigned previous_level;
    float rise_coefficient;
    float fall_coefficient;
    float smoothed;
    bool const_set;
    int const_level;
};

VadLevelDetector* vad_level_detector_create(void) {
    VadLevelDetector* det = malloc(sizeof *det);
    if (det != NULL)
        vad_level_detector_init(det, 480);
    return det;
}

void vad_level_detector_free(VadLevelDetector* det) {
    free(det);
}

void vad_level_detector_init(VadLevelDetector* det, unsigned frame_length) {
    *det = (VadLevelDetector){
        .enabled = false,
        .frame_length = frame_length,
        .floor = 0.003052f,
        .rise_counter = -1,
        .floor_max = 0.06104f,
        .floor_min = 0.001923f,
        .scale = 0.000005821f,
        .rise_coefficient = 0.2f,
        .fall_coefficient = 0.025f,
    };
}

void vad_level_detector_enable(VadLevelDetector* det) {
    det->enabled = true;
}

void vad_level_detector_disable(VadLevelDetector* det) {
    det->enabled = false;
}

bool vad_level_detector_is_enabled(const VadLevelDetector* det) {
    return det->enabled;
}

static unsigned level_of_ratio(float r) {
    if (!(r >= 1.0f))
        return 0;
    if (r < 100.0f)
        return (unsigned)(log10f(r) * 45.0f + 0.5f);
    if (r < 10000.0f)
        return (unsigned)(log10f(r * 0.01f) * 4.5f + 90.5f);
    return 99;
}

void vad_level_detector_process(VadLevelDetector* det, const float* samples, unsigned count) {
    if (!det->enabled) {
        det->power = 0.0f;
        det->level = 0;
        det->previous_level = 0;
        return;
    }
    det->previous_level = det->level;

    const unsigned n = count < det->frame_length ? count : det->frame_length;
    float sum = 0.0f;
    for (unsigned i = 0; i < n; i++) {
        if (isfinite(samples[i]))
            sum += samples[i] * samples[i];
    }
    det->power = n > 0 ? sum / (float)n : 0.0f;

    float a = sqrtf(det->power);
    if (a < det->floor_min)
        a = det->floor_min;

    if (a > det->floor) {
        /* One step up for every tenth amplitude above the floor; the count
         * is kept while the amplitude is below. */
        const int next = det->rise_counter + 1;
        if (next < 10) {
            det->rise_counter = next;
        } else {
            det->rise_counter = 0;
            det->floor = (float)((double)(det->floor * 1.0625f) + 0.00000763);
        }
    } else if (a < det->floor) {
        det->floor = det->floor + (a - det->floor) * 0.03125f;
    }
    if (det->floor > det->floor_max)
        det->floor = det->floor_max;
    else if (det->floor < det->floor_min)
        det->floor = det->floor_min;

    const float f2 = det->floor * det->floor;
    const float r = (det->power - f2 - f2) / det->scale;
    det->level = level_of_ratio(r);
}

unsigned vad_level_detector_level(const VadLevelDetector* det) {
    return det->level;
}

unsigned vad_level_detector_smoothed_level(VadLevelDetector* det) {
    const unsigned m = (unsigned)((float)(det->level + det->previous_level) * 0.5f + 0.5f);
    const float target = (float)m;
    if (target > det->smoothed)
        det->smoothed =
            target * det->rise_coefficient + (1.0f - det->rise_coefficient) * det->smoothed;
    else
        det->smoothed =
            target * det->fall_coefficient + (1.0f - det->fall_coefficient) * det->smoothed;
    return (unsigned)(det->smoothed + 0.5f);
}

bool vad_level_detector_has_const_level(const VadLevelDetector* det) {
    return det->const_set;
}

int vad_level_detector_const_level(const VadLevelDetector* det) {
    return det->const_level;
}

void vad_level_detector_set_const_level(VadLevelDetector* det, int level) {
    det->const_level = level;
    det->const_set = true;
}

void vad_level_detector_clear_const_level(VadLevelDetector* det) {
    det->const_level = 0;
    det->const_set = false;
}

float vad_level_detector_floor(const VadLevelDetector* det) {
    return det->floor;
}

float vad_level_detector_power(const VadLevelDetector* det) {
    return det->power;
}
