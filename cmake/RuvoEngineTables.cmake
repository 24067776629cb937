# ruvo_engine_tables(<output>)
# A build rule that writes the engine's resampling filter tables, designed by
# tools/engine_filter_design/design.py with the build machine's Python
# (numpy), to the C source <output>. Used by the product build and by the
# Windows test stage (scripts/test.d/windows-run).
function(ruvo_engine_tables output)
  find_program(SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  get_filename_component(design
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/engine_filter_design/design.py ABSOLUTE)
  add_custom_command(OUTPUT ${output}
    COMMAND ${SYSTEM_PYTHON3} ${design} ${output}
    DEPENDS ${design}
    COMMENT "Designing the engine's resampling filters"
    VERBATIM)
endfunction()
