# ruvo_engine_tables(<output>)
# A build rule that writes the engine's resampling filter tables, designed by
# design.py beside this file with the build machine's Python (numpy), to the
# C source <output>. Used by the product build and the Windows test stage.
function(ruvo_engine_tables output)
  find_program(SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(design ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/design.py)
  add_custom_command(OUTPUT ${output}
    COMMAND ${SYSTEM_PYTHON3} ${design} ${output}
    DEPENDS ${design}
    COMMENT "Designing the engine's resampling filters"
    VERBATIM)
endfunction()
