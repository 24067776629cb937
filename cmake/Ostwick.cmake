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
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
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
