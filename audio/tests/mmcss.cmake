# Scheduler registration against a stand-in scheduler library. Modules are
# found in the program's folder, so this test program and its stand-in live
# in a folder of their own (the other test programs see no such library).
if(OSTWICK_BUILD_TESTS)
  set(MMCSS_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/mmcss_standin)
  add_library(avrt_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/avrt_standin.cpp)
  set_target_properties(avrt_standin PROPERTIES OUTPUT_NAME Avrt
    LIBRARY_OUTPUT_DIRECTORY ${MMCSS_DIR})
  ostwick_add_test(audio_mmcss_test LABELS audio
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_mmcss_test.cpp
    LIBS ruvoaec compat_win32)
  set_target_properties(audio_mmcss_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${MMCSS_DIR}
    BUILD_RPATH "$ORIGIN/..")
  add_dependencies(audio_mmcss_test avrt_standin)
endif()
