# Helpers shared by every folder's CMakeLists.txt.
#
# A folder's CMakeLists.txt lists its sources, and a tests/CMakeLists.txt
# beside them registers the test programs with ostwick_add_test; folders join
# the build through ostwick_add_folders.

# ostwick_add_folders([<folder>...])
# Adds each given folder (relative to the current one) that has a
# CMakeLists.txt; without arguments, every such immediate subfolder. A folder
# named "tests" is added only when tests are built. A *.cmake file in an added
# folder or its subfolders stops the configuration: everything a folder builds
# is listed in a CMakeLists.txt.
function(ostwick_add_folders)
  set(folders ${ARGN})
  if(NOT folders)
    file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(entry IN LISTS entries)
      get_filename_component(folder ${entry} DIRECTORY)
      list(APPEND folders ${folder})
    endforeach()
  endif()
  foreach(folder IN LISTS folders)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      continue()
    endif()
    if(folder MATCHES "(^|/)tests$" AND NOT OSTWICK_BUILD_TESTS)
      continue()
    endif()
    file(GLOB fragments ${dir}/*.cmake ${dir}/*/*.cmake)
    if(fragments)
      file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${dir})
      message(FATAL_ERROR "${fragments}: not included; list what it registers "
        "in ${where}/CMakeLists.txt (or that of its folder)")
    endif()
    add_subdirectory(${folder})
  endforeach()
endfunction()

# ostwick_add_test(<name> LABELS <label>... SOURCES <file>... LIBS <lib>...
#                  [TIMEOUT <seconds>])
# Builds a GoogleTest program and registers its cases with ctest under the
# given labels (one per subsystem, plus "concurrency" where threads are
# exercised). Each label has an aggregate target, tests_<label>, that builds
# its programs: the ThreadSanitizer run builds only tests_tsan (the
# "concurrency" and "e2e" programs). Every program runs on a private
# simulated machine of its own (compat_test_machine); listing its cases, as
# the discovery after each build does, touches no machine.
function(ostwick_add_test name)
  if(NOT OSTWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT TARGET ostwick_test_pch)
    # GoogleTest's header, precompiled once for all test programs by an empty
    # program compiled like them.
    set(empty ${CMAKE_BINARY_DIR}/ostwick_test_pch.cpp)
    file(WRITE ${empty} "")
    add_executable(ostwick_test_pch ${empty})
    target_link_libraries(ostwick_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    target_precompile_headers(ostwick_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>)
    # -pthread (so _REENTRANT) for the header and every test program alike:
    # GLib's and GStreamer's flags bring it to some of them, and a header
    # made without it would not be used there.
    target_compile_options(ostwick_test_pch PRIVATE ${OSTWICK_TEST_COMPILE_OPTIONS} -pthread)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTWICK_TEST_COMPILE_OPTIONS} -pthread)
  target_link_libraries(${name} PRIVATE ${T_LIBS}
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # compat_win32_testing brings the machine's maker with it.
  if(NOT compat_win32_testing IN_LIST T_LIBS)
    target_link_libraries(${name} PRIVATE compat_test_machine)
  endif()
  # The shared header is C++; a program with C sources compiles without it.
  set(c_sources ${T_SOURCES})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  if(NOT c_sources)
    target_precompile_headers(${name} REUSE_FROM ostwick_test_pch)
  endif()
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
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
endfunction()

# ostwick_add_bench(<name> SOURCES <file>... LIBS <lib>...)
# A Google Benchmark program; it reads its command line with
# bench/bench_command_line.h (its --help, a usage error for anything else).
function(ostwick_add_bench name)
  if(NOT OSTWICK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY OSTWICK_BENCHMARKS ${name})
endfunction()

# ostwick_add_tools_target()
# The target "tools": the programs one runs by hand — every program of
# tools/ and bench/ (not their tests), every
# benchmark (ostwick_add_bench, also those declared beside their library),
# the plugin runtime's plugin-harness and the thin-client simulator
# dovrel-thinclient. Called once, after every folder has joined.
function(ostwick_add_tools_target)
  set(found "")
  foreach(folder tools bench)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
      _ostwick_targets_in(${CMAKE_SOURCE_DIR}/${folder} found)
    endif()
  endforeach()
  get_property(benchmarks GLOBAL PROPERTY OSTWICK_BENCHMARKS)
  add_custom_target(tools)
  foreach(target IN LISTS found benchmarks ITEMS plugin-harness dovrel-thinclient)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    if(type STREQUAL "EXECUTABLE" AND NOT dir MATCHES "/tests(/|$)")
      add_dependencies(tools ${target})
    endif()
  endforeach()
endfunction()

# ostwick_add_fuzzer(<name> SOURCES <file>... LIBS <lib>...)
# A libFuzzer program fuzz_<name> for a decoder that needs the tree's own
# libraries (the simulated machine, COM, the framework), kept in the decoder's
# fuzz/ folder. Built only with OSTWICK_FUZZ, in the clang build that
# scripts/fuzz-tree-build configures with -fsanitize=fuzzer-no-link
# everywhere; decoders that stand alone have fuzz/ projects of their own.
option(OSTWICK_FUZZ "Build the fuzz targets that link the tree's libraries (clang)" OFF)
function(ostwick_add_fuzzer name)
  if(NOT OSTWICK_FUZZ OR NOT OSTWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  # A target on the tests' simulated machine (compat_win32_testing) makes
  # its machine as a test program does.
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# ostwick_product_warnings_as_errors(<folder>...)
# Makes every warning an error in the targets that compile the product's own
# code: those defined in the given folders and their subfolders, except
# folders named tests, testing, tools, bench or fuzz, and except targets with
# a source in such a folder (benchmarks and fuzz targets declared beside
# their library). Headers of outside libraries come through their imported
# targets as system headers and do not warn. OSTWICK_WARNINGS_AS_ERRORS=OFF (the
# sanitizer presets) leaves warnings as warnings.
function(ostwick_product_warnings_as_errors)
  if(NOT OSTWICK_WARNINGS_AS_ERRORS)
    return()
  endif()
  # Not "targets": _ostwick_targets_in (cmake/OstwickResources.cmake) uses
  # that name for its own.
  set(found "")
  foreach(folder IN LISTS ARGN)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
      _ostwick_targets_in(${CMAKE_SOURCE_DIR}/${folder} found)
    endif()
  endforeach()
  set(nonproduct "(^|/)(tests|testing|tools|bench|fuzz)(/|$)")
  foreach(target IN LISTS found)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(product TRUE)
    foreach(path IN LISTS dir sources)
      if(NOT IS_ABSOLUTE "${path}")
        set(path ${dir}/${path})
      endif()
      file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} "${path}")
      if(path MATCHES "${nonproduct}")
        set(product FALSE)
      endif()
    endforeach()
    if(product)
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -Werror)
    endif()
  endforeach()
endfunction()
