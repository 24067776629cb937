# The canceller's output against the stored regression vectors (written by
# tools/aec_regression, whose scene code the test shares).
ostwick_add_test(aec_regression_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aec_regression_test.cpp
          ${PROJECT_SOURCE_DIR}/tools/aec_regression/regression_scenes.cpp
  LIBS ruvoaec)

# The same vectors through the portable C path (the SSE2 kernels compiled
# out), which must compute the same.
if(TARGET ruvoaec AND OSTWICK_BUILD_TESTS)
  get_target_property(aec_sources ruvoaec SOURCES)
  get_target_property(aec_libs ruvoaec LINK_LIBRARIES)
  add_library(ruvoaec_portable STATIC ${aec_sources})
  target_compile_definitions(ruvoaec_portable PRIVATE AEC_PORTABLE_C=1)
  target_include_directories(ruvoaec_portable PUBLIC ${PROJECT_SOURCE_DIR}/audio/src/aec)
  target_link_libraries(ruvoaec_portable PUBLIC ${aec_libs})
endif()
ostwick_add_test(aec_regression_portable_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aec_regression_test.cpp
          ${PROJECT_SOURCE_DIR}/tools/aec_regression/regression_scenes.cpp
  LIBS ruvoaec_portable)
foreach(t aec_regression_test aec_regression_portable_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/aec_regression)
    target_compile_definitions(${t} PRIVATE
      AEC_REGRESSION_VECTORS="${CMAKE_CURRENT_LIST_DIR}/data/aec_regression.txt")
  endif()
endforeach()
