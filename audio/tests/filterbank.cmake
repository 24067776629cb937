ostwick_add_test(aec_filterbank_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filterbank_test.cpp
  LIBS ruvoaec)
