ostwick_add_test(aec_lslimiter_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lslimiter_test.cpp
  LIBS ruvoaec)
