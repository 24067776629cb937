# COM and OLE Automation.
ostwick_add_test(com_automation_test LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_automation_test.cpp
  LIBS compat_win32)
ostwick_add_test(com_objects_test LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_objects_test.cpp
  LIBS compat_win32)

# A real in-process server and a library that is none, for activation
# through the registry.
if(OSTWICK_BUILD_TESTS)
  add_library(com_test_server SHARED ${CMAKE_CURRENT_LIST_DIR}/com_test_server.cpp)
  target_link_libraries(com_test_server PRIVATE compat_win32)
  set_target_properties(com_test_server PROPERTIES CXX_VISIBILITY_PRESET hidden)
  add_library(com_not_a_server SHARED ${CMAKE_CURRENT_LIST_DIR}/com_not_a_server.cpp)
  ostwick_add_test(com_activation_test LABELS platform
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_activation_test.cpp
    LIBS compat_win32 compat_win32_testing)
  add_dependencies(com_activation_test com_test_server com_not_a_server)
  target_compile_definitions(com_activation_test PRIVATE
    COM_TEST_SERVER_PATH="$<TARGET_FILE:com_test_server>"
    COM_NOT_A_SERVER_PATH="$<TARGET_FILE:com_not_a_server>")
endif()
