# Echo compensator: time per 10 ms frame, and a fixed-input driver for
# instruction counts under callgrind (echocomp_callgrind.sh).
ostwick_add_bench(echocomp_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/echocomp_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/echocomp_input.cpp
  LIBS ruvoaec)
add_executable(echocomp_fixed_input
  ${CMAKE_CURRENT_LIST_DIR}/echocomp_fixed_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echocomp_input.cpp)
target_link_libraries(echocomp_fixed_input PRIVATE ruvoaec)
