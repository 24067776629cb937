ostwick_add_test(aec_concurrency_test LABELS audio concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aec_concurrency_test.cpp
  LIBS ruvoaec)
