# ostwick_export_list(<shared library> <export list> [OBJECTS <object library>...])
# The library exports exactly the names of its export list (see
# cmake/export_list.py for the list's form), on Linux through a linker
# version script, on Windows through a module-definition (.def) file, both
# made from the list and the library's object files just before each link.
# OBJECTS names the object libraries the library is made of (default: the
# library's own sources).
find_program(OSTWICK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(OSTWICK_CXXFILT c++filt REQUIRED)

function(ostwick_export_list target list)
  cmake_parse_arguments(E "" "" "OBJECTS" ${ARGN})
  if(NOT E_OBJECTS)
    set(E_OBJECTS ${target})
  endif()
  set(objects "")
  foreach(library IN LISTS E_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  # How the platform's C++ compiler names size_t; 32-bit Windows names C
  # symbols with a leading underscore.
  set(underscore "")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(size_t "unsigned int")
    if(WIN32)
      set(underscore --leading-underscore)
    endif()
  elseif(WIN32)
    set(size_t "unsigned long long")
  else()
    set(size_t "unsigned long")
  endif()
  if(WIN32)
    set(format def)
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    target_link_options(${target} PRIVATE ${table})
  else()
    set(format version-script)
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
    target_link_options(${target} PRIVATE -Wl,--version-script=${table})
  endif()
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${OSTWICK_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/export_list.py
      --list ${list} --format ${format} --library $<TARGET_FILE_NAME:${target}>
      --nm ${CMAKE_NM} --cxxfilt ${OSTWICK_CXXFILT} --size-t "${size_t}" ${underscore}
      --output ${table} ${objects}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
