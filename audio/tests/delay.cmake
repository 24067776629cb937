ostwick_add_test(aec_delay_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delayest_test.cpp
  LIBS ruvoaec)
