ostwick_add_test(lyncbridge_mutex_tests
  LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MutexTest.cpp
  LIBS fennic_mutex)
ostwick_add_test(lyncbridge_types_tests
  LABELS lyncbridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LyncTypesTest.cpp
  LIBS LyncBridge_headers)
