# Helpers shared by every folder's CMakeLists.txt.

# ostwick_add_test(<name> LABELS <label>... SOURCES <file>... LIBS <lib>...)
# Builds a GoogleTest program and registers its cases with ctest under the
# given labels (one per subsystem, plus "concurrency" where threads are
# exercised).
function(ostwick_add_test name)
  if(NOT OSTWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # Labels are set once the cases are known: a list of several labels does
  # not survive gtest_discover_tests' PROPERTIES.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# ostwick_add_bench(<name> SOURCES <file>... LIBS <lib>...)
function(ostwick_add_bench name)
  if(NOT OSTWICK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# ostwick_include_parts(<glob>...): includes every file that matches, so an
# area joins a folder by adding its own <area>.cmake instead of editing the
# folder's CMakeLists.txt.
macro(ostwick_include_parts)
  file(GLOB _ostwick_parts CONFIGURE_DEPENDS ${ARGN})
  foreach(_ostwick_part IN LISTS _ostwick_parts)
    include(${_ostwick_part})
  endforeach()
endmacro()
