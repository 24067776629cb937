# Scheduler registration against a stand-in scheduler library. The test
# program lies beside a copy of the stand-in (which must not be taken) and
# plants the stand-in in its machine's system folder.
if(OSTWICK_BUILD_TESTS)
  set(MMCSS_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/mmcss_standin)
  add_library(avrt_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/avrt_standin.cpp)
  set_target_properties(avrt_standin PROPERTIES OUTPUT_NAME Avrt
    LIBRARY_OUTPUT_DIRECTORY ${MMCSS_DIR})
  ostwick_add_test(audio_mmcss_test LABELS audio
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_mmcss_test.cpp
    LIBS ruvoaec compat_win32 compat_win32_testing)
  target_compile_definitions(audio_mmcss_test PRIVATE
    AVRT_STANDIN="$<TARGET_FILE:avrt_standin>")
  set_target_properties(audio_mmcss_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${MMCSS_DIR}
    BUILD_RPATH "$ORIGIN/..")
  add_dependencies(audio_mmcss_test avrt_standin)
endif()
