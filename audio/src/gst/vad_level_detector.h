/* Voice-activity level from 0 to 99: how far each frame's power stands out
 * above an adaptive noise floor, with optional smoothing and a constant
 * override. */
#ifndef VAD_LEVEL_DETECTOR_H
#define VAD_LEVEL_DETECTOR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VadLevelDetector VadLevelDetector;

/* A detector in its initial state (disabled, 480-sample frames); NULL when
 * memory runs out. */
VadLevelDetector* vad_level_detector_create(void);
void vad_level_detector_free(VadLevelDetector* det);

/* Back to the initial state with the given frame length. */
void vad_level_detector_init(VadLevelDetector* det, unsigned frame_length);

void vad_level_detector_enable(VadLevelDetector* det);
void vad_level_detector_disable(VadLevelDetector* det);
bool vad_level_detector_is_enabled(const VadLevelDetector* det);

/* One update over the first min(count, frame length) samples. A shorter
 * frame is measured over what it has (none counts as silence); samples that
 * are not finite count as silence. Disabled: power and levels become 0. */
void vad_level_detector_process(VadLevelDetector* det, const float* samples, unsigned count);

/* Raw level of the last update, 0 to 99. */
unsigned vad_level_detector_level(const VadLevelDetector* det);

/* Advances the smoothing by one step toward the mean of the last two raw
 * levels (fast up, slow down) and returns the rounded result. */
unsigned vad_level_detector_smoothed_level(VadLevelDetector* det);

bool vad_level_detector_has_const_level(const VadLevelDetector* det);
int vad_level_detector_const_level(const VadLevelDetector* det);
void vad_level_detector_set_const_level(VadLevelDetector* det, int level);
void vad_level_detector_clear_const_level(VadLevelDetector* det);

/* Adaptive floor and power of the last update, for measurement. */
float vad_level_detector_floor(const VadLevelDetector* det);
float vad_level_detector_power(const VadLevelDetector* det);

#ifdef __cplusplus
}
#endif

#endif
