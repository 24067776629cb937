# The bridge's request path and its first start, against bare window
# messaging in the same run.
ostwick_add_bench(lyncbridge_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lyncbridge_bench.cpp
  LIBS LyncBridge fenniclogger compat_win32)
