# The canceller's output against the stored regression vectors (written by
# tools/aec_regression, whose scene code the test shares).
ostwick_add_test(aec_regression_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aec_regression_test.cpp
          ${PROJECT_SOURCE_DIR}/tools/aec_regression/regression_scenes.cpp
  LIBS ruvoaec)
if(TARGET aec_regression_test)
  target_include_directories(aec_regression_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/aec_regression)
  target_compile_definitions(aec_regression_test PRIVATE
    AEC_REGRESSION_VECTORS="${CMAKE_CURRENT_LIST_DIR}/data/aec_regression.txt")
endif()
