# The canceller end to end. Allocations are routed through a test seam
# (--wrap) so every module's creation can be made to fail.
ostwick_add_test(aec_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aec_test.cpp
  LIBS ruvoaec -Wl,--wrap=aligned_alloc)
