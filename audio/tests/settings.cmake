ostwick_add_test(audio_settings_test LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_settings_test.cpp
  LIBS ruvoaec)
