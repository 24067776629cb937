# Tests of the core: threads, waits, named objects, registry, processes,
# modules and text. Cross-process cases run real child processes.
ostwick_add_test(core_sync_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_sync_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(core_text_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp
  LIBS compat_win32 compat_win32_testing)
