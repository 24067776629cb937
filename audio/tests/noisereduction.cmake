ostwick_add_test(aec_noisereduction_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/noisereduction_test.cpp
  LIBS ruvoaec)
