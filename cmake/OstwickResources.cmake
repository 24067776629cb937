# ostwick_add_resources(<target>
#   [STRINGS <language> <file>]...
#   [RESOURCE <type> <name> <language> <file>]...)
# Embeds resources in a module at build time, where FindResourceW,
# LoadResource and LoadStringW find them, also in a module loaded as a data
# file. <type> is a number, an RT_* name (RT_HTML, RT_RCDATA, ...) or a
# custom type name ("XML", "PNG"); <name> a number or a name; <language> a
# LANGID in decimal (0 for neutral). A strings file holds "<id>=<text>"
# lines in UTF-8.
function(ostwick_add_resources target)
  set(lines "")
  set(files "")
  set(args ${ARGN})
  list(LENGTH args count)
  set(i 0)
  while(i LESS count)
    list(GET args ${i} keyword)
    if(keyword STREQUAL "STRINGS")
      math(EXPR last "${i} + 2")
      if(last GREATER_EQUAL count)
        message(FATAL_ERROR "ostwick_add_resources: STRINGS <language> <file>")
      endif()
      math(EXPR a "${i} + 1")
      list(GET args ${a} lang)
      list(GET args ${last} file)
      set(entry "STRINGS" "-" "${lang}" "${file}")
      set(i ${last})
    elseif(keyword STREQUAL "RESOURCE")
      math(EXPR last "${i} + 4")
      if(last GREATER_EQUAL count)
        message(FATAL_ERROR "ostwick_add_resources: RESOURCE <type> <name> <language> <file>")
      endif()
      math(EXPR a "${i} + 1")
      math(EXPR b "${i} + 2")
      math(EXPR c "${i} + 3")
      list(GET args ${a} type)
      list(GET args ${b} name)
      list(GET args ${c} lang)
      list(GET args ${last} file)
      set(entry "${type}" "${name}" "${lang}" "${file}")
      set(i ${last})
    else()
      message(FATAL_ERROR "ostwick_add_resources: unexpected '${keyword}'")
    endif()
    list(GET entry 3 file)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(GET entry 0 f0)
    list(GET entry 1 f1)
    list(GET entry 2 f2)
    string(APPEND lines "${f0}\t${f1}\t${f2}\t${file}\n")
    list(APPEND files ${file})
    math(EXPR i "${i} + 1")
  endwhile()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.list)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.c)
  file(GENERATE OUTPUT ${list_file} CONTENT "${lines}")
  add_custom_command(OUTPUT ${source}
    COMMAND compat_win32_rsrcgen ${list_file} ${source}
    DEPENDS compat_win32_rsrcgen ${list_file} ${files}
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()
