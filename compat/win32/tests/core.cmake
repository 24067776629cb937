# Tests of the core: threads, waits, named objects, registry, processes,
# modules and text. Cross-process cases run real child processes.
ostwick_add_test(core_sync_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_sync_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(core_text_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp
  LIBS compat_win32 compat_win32_testing)
ostwick_add_test(core_registry_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_registry_test.cpp
  LIBS compat_win32 compat_win32_testing PkgConfig::SQLITE3)

# A program named "lync", kept apart from the build's other programs.
add_executable(core_test_lync ${CMAKE_CURRENT_LIST_DIR}/core_lync_program.cpp)
set_target_properties(core_test_lync PROPERTIES OUTPUT_NAME lync
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/core_test_programs)
add_library(CoreTestPlugin SHARED ${CMAKE_CURRENT_LIST_DIR}/core_test_plugin.cpp)
ostwick_add_test(core_process_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_process_test.cpp
  LIBS compat_win32 compat_win32_testing)
add_dependencies(core_process_test core_test_lync CoreTestPlugin)
ostwick_add_test(core_once_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_once_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_once_c.c
  LIBS compat_win32 compat_win32_testing)

# A program entered through wWinMain.
add_executable(entry_echo ${CMAKE_CURRENT_LIST_DIR}/entry_echo.cpp)
target_link_libraries(entry_echo PRIVATE compat_win32_winmain)
ostwick_add_test(core_entry_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_test.cpp
  LIBS compat_win32 compat_win32_testing)
add_dependencies(core_entry_test entry_echo)
