# The bridge's request path and its first start, against bare window
# messaging in the same run.
ostwick_add_bench(lyncbridge_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lyncbridge_bench.cpp
  LIBS LyncBridge fenniclogger compat_win32)

# GetContactList and presence fan-out against the simulated Lync client,
# compared with bare reads and bare sinks on the same client.
ostwick_add_bench(lyncbridge_model_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lyncbridge_model_bench.cpp
  LIBS LyncBridge_objects lyncsim fenniclogger compat_win32)
