# The handler, the dispatcher and the Lync model against the simulated Lync
# client, which they find through COM activation.
ostwick_add_test(lyncbridge_utils_tests
  LABELS lyncbridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UtilsTest.cpp
  LIBS LyncBridge_objects compat_win32_testing)
ostwick_add_test(lyncbridge_handler_start_tests
  LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandlerStartTest.cpp
  LIBS LyncBridge fenniclogger compat_win32 compat_win32_testing)
ostwick_add_test(lyncbridge_lifecycle_tests
  LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LifecycleTest.cpp
  LIBS LyncBridge_objects lyncsim compat_win32_testing)
ostwick_add_test(lyncbridge_stress_tests
  LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StressTest.cpp
  LIBS LyncBridge_objects lyncsim compat_win32_testing)
ostwick_add_test(lyncbridge_operations_tests
  LABELS lyncbridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OperationsTest.cpp
  LIBS LyncBridge_objects lyncsim compat_win32_testing)
