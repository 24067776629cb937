# Windows, messages and timer queues.
ostwick_add_test(messaging_queue_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_queue_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(messaging_process_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_process_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(messaging_peer_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_peer_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(messaging_timerqueue_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_timerqueue_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(messaging_wtl_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_wtl_test.cpp
  LIBS compat_win32 compat_win32_testing)
