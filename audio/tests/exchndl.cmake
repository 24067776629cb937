ostwick_add_test(aec_exchndl_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchndl_test.cpp
  LIBS ruvoaec)
