# The latency marks and detectors and the RTP timing probe of libruvoaudio,
# through GstHarness and GStreamer's tools on the built plugin file.
pkg_check_modules(GST_LATENCY_CHECK REQUIRED IMPORTED_TARGET gstreamer-check-1.0)
ostwick_add_test(gstlatency_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gst_test_env.cpp
          ${CMAKE_CURRENT_LIST_DIR}/timing_log.cpp
          ${CMAKE_CURRENT_LIST_DIR}/audio_latency_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/video_latency_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rtp_detect_test.cpp
  LIBS ruvoaudio_elements PkgConfig::GST_LATENCY_CHECK)
add_dependencies(gstlatency_test ruvoaudio)
