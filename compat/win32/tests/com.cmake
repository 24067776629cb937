# COM and OLE Automation.
ostwick_add_test(com_automation_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_automation_test.cpp
  LIBS compat_win32)
ostwick_add_test(com_objects_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_objects_test.cpp
  LIBS compat_win32)
