# The device layer: the ring buffers between device threads and the engine.
pkg_check_modules(GST_CHECK REQUIRED IMPORTED_TARGET gstreamer-check-1.0)
ostwick_add_test(ringbuffer_test LABELS audio concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_test.cpp
  LIBS ruvoengine PkgConfig::GST_CHECK)
ostwick_add_test(ringbuffer_concurrency_test LABELS audio concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_concurrency_test.cpp
  LIBS ruvoengine)
# The device base, the capture level keeper and the mixer's microphone
# volume; the test device and its endpoints.
ostwick_add_test(device_interface_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_interface_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signal_measure.cpp
  LIBS ruvoengine)
ostwick_add_test(test_device_test LABELS audio concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_device_test.cpp
  LIBS ruvoengine PkgConfig::GST_CHECK)
