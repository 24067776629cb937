ostwick_add_test(echocomp_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/echocomp_test.cpp
  LIBS ruvoaec)
