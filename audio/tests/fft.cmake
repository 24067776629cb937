ostwick_add_test(aec_fft_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfft768_test.cpp
  LIBS ruvoaec)
