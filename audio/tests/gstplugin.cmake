# The GStreamer plugin libruvoaudio: the level detector on its own, the
# elements through GstHarness, and GStreamer's tools on the built plugin file.
# The element tests find the plugin beside them in the bin folder.
pkg_check_modules(GST_CHECK REQUIRED IMPORTED_TARGET gstreamer-check-1.0)
ostwick_add_test(vad_level_detector_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vad_level_detector_test.cpp
  LIBS ruvoaudio_elements)
ostwick_add_test(gstplugin_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gst_test_env.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_measure.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gstplugin_registration_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/audioconvert_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dtmfadd_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/qeltravad_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gsttools_test.cpp
  LIBS ruvoaudio_elements PkgConfig::GST_CHECK)
add_dependencies(gstplugin_test ruvoaudio)
