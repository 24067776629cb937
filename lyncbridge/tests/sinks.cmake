ostwick_add_test(lyncbridge_sinks_tests
  LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SinksTest.cpp
  LIBS LyncBridge_objects lyncsim fenniclogger)
