# The simulated Lync client: loaded purely through COM activation (this
# program does not link it), and scripted through its control interface.
ostwick_add_test(lyncsim_activation_tests LABELS lyncbridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ActivationTest.cpp
  LIBS lync_ocom compat_win32 compat_win32_testing)
add_dependencies(lyncsim_activation_tests lyncsim)
target_compile_definitions(lyncsim_activation_tests PRIVATE LYNCSIM_PATH="$<TARGET_FILE:lyncsim>")

ostwick_add_test(lyncsim_scripting_tests LABELS lyncbridge concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptingTest.cpp
  LIBS lyncsim compat_win32 compat_win32_testing)
