# Tests of the file and folder calls.
ostwick_add_test(files_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp
  LIBS compat_win32 compat_win32_testing)
