# Cross-thread SendMessageW against a bare hand-off, and WM_COPYDATA between
# two processes.
ostwick_add_bench(messaging_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_bench.cpp
  LIBS compat_win32)
