# The engine's converters, clock-rate estimation and drift compensation, and
# gain control. Allocations of the C modules go through a test seam (--wrap)
# so that their failures can be forced.
ostwick_add_test(rate_converters_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_converters_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_measure.cpp
  LIBS ruvoengine -Wl,--wrap=calloc -Wl,--wrap=aligned_alloc)
ostwick_add_test(drift_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drift_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_measure.cpp
  LIBS ruvoengine)
ostwick_add_test(agc_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agc_test.cpp
  LIBS ruvoengine)
ostwick_add_test(clockrate_concurrency_test LABELS audio concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clockrate_concurrency_test.cpp
  LIBS ruvoengine)
