# ostwick_add_resources(<target>
#   [STRINGS <language> <file>]...
#   [VERSIONINFO <language> <file>]...
#   [RESOURCE <type> <name> <language> <file>]...)
# Embeds resources in a module at build time, where FindResourceW,
# LoadResource and LoadStringW find them, also in a module loaded as a data
# file. <type> is a number, an RT_* name (RT_HTML, RT_RCDATA, ...) or a
# custom type name ("XML", "PNG", "TYPELIB"); <name> a number or a name;
# <language> a LANGID in decimal (0 for neutral). A strings file holds
# "<id>=<text>" lines in UTF-8; a version description the "<name>=<value>"
# lines of a version block (ostwick_version_info writes them).
#
# A target may be given resources by several calls (ostwick_com_interfaces
# adds its type library this way); a module carries them all in one table.
# Resources given to an OBJECT or STATIC library go into each module that
# links it, directly or through other such libraries. The tables are made
# once every folder has been read (ostwick_embed_resources).
function(ostwick_add_resources target)
  set(entries "")
  set(args ${ARGN})
  list(LENGTH args count)
  set(i 0)
  while(i LESS count)
    list(GET args ${i} keyword)
    if(keyword STREQUAL "STRINGS" OR keyword STREQUAL "VERSIONINFO")
      math(EXPR last "${i} + 2")
      if(last GREATER_EQUAL count)
        message(FATAL_ERROR "ostwick_add_resources: ${keyword} <language> <file>")
      endif()
      math(EXPR a "${i} + 1")
      list(GET args ${a} lang)
      list(GET args ${last} file)
      set(entry "${keyword}" "-" "${lang}" "${file}")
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
    list(APPEND entries "${f0}\t${f1}\t${f2}\t${file}")
    math(EXPR i "${i} + 1")
  endwhile()
  set_property(TARGET ${target} APPEND PROPERTY OSTWICK_RESOURCES ${entries})
  set_property(GLOBAL APPEND PROPERTY OSTWICK_RESOURCE_HOLDERS ${target})
endfunction()

# ostwick_version_info(<target> DESCRIPTION <text> [PRODUCT <name>]
#                      [COMPANY <name>] [ORIGINAL_FILENAME <name>])
# Gives a program or library its version block (VS_VERSION_INFO, US English,
# Unicode), as every Windows module carries one: file and product version
# from the project's version (a.b.c.d, missing parts 0), the file type (an
# application or a library), and the texts CompanyName (default "Korvane
# Systems, Inc."), FileDescription, FileVersion, InternalName (the original
# name without its extension), OriginalFilename (default the target's name
# with ".exe" or ".dll"), ProductName (default "Ostwick") and ProductVersion.
# GetFileVersionInfoW and VerQueryValueW read it back.
function(ostwick_version_info target)
  cmake_parse_arguments(V "" "DESCRIPTION;PRODUCT;COMPANY;ORIGINAL_FILENAME" "" ${ARGN})
  if(V_UNPARSED_ARGUMENTS OR NOT V_DESCRIPTION)
    message(FATAL_ERROR "ostwick_version_info(<target> DESCRIPTION <text> [PRODUCT <name>] "
      "[COMPANY <name>] [ORIGINAL_FILENAME <name>])")
  endif()
  if(NOT V_PRODUCT)
    set(V_PRODUCT "Ostwick")
  endif()
  if(NOT V_COMPANY)
    set(V_COMPANY "Korvane Systems, Inc.")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file_type APP)
    set(extension .exe)
  elseif(type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
    set(file_type DLL)
    set(extension .dll)
  else()
    message(FATAL_ERROR "ostwick_version_info: ${target} is no program or library")
  endif()
  if(NOT V_ORIGINAL_FILENAME)
    set(V_ORIGINAL_FILENAME ${target}${extension})
  endif()
  string(REGEX REPLACE "\\.[^.]*$" "" internal_name "${V_ORIGINAL_FILENAME}")
  set(version "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${CMAKE_PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
      set(number 0)
    endif()
    list(APPEND version ${number})
  endforeach()
  list(JOIN version "." version)
  set(description ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.txt)
  file(GENERATE OUTPUT ${description} CONTENT
"FILEVERSION=${version}
PRODUCTVERSION=${version}
FILETYPE=${file_type}
CompanyName=${V_COMPANY}
FileDescription=${V_DESCRIPTION}
FileVersion=${version}
InternalName=${internal_name}
OriginalFilename=${V_ORIGINAL_FILENAME}
ProductName=${V_PRODUCT}
ProductVersion=${version}
")
  ostwick_add_resources(${target} VERSIONINFO 1033 ${description})
  # What the version blocks' test expects of the module's file.
  set_property(GLOBAL APPEND PROPERTY OSTWICK_VERSIONED_MODULES
    "$<TARGET_FILE:${target}>\t${version}\t${file_type}\t${V_COMPANY}\t${V_DESCRIPTION}\t${internal_name}\t${V_ORIGINAL_FILENAME}\t${V_PRODUCT}")
  set_property(GLOBAL APPEND PROPERTY OSTWICK_VERSIONED_TARGETS ${target})
endfunction()

# Writes the list of modules given a version block (one tab-separated line
# each: file, version, APP or DLL, then the texts in the order
# ostwick_version_info names them) to <build>/versioned_modules.txt, and
# makes the version blocks' test (the target version_blocks_test
# when the tests are built) wait for those modules. Runs at the end of the
# top folder.
function(ostwick_list_versioned_modules)
  get_property(lines GLOBAL PROPERTY OSTWICK_VERSIONED_MODULES)
  get_property(targets GLOBAL PROPERTY OSTWICK_VERSIONED_TARGETS)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/versioned_modules.txt CONTENT "${content}\n")
  if(TARGET version_blocks_test AND targets)
    add_dependencies(version_blocks_test ${targets})
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ostwick_list_versioned_modules)

# The resource entries of <target>'s OBJECT and STATIC link dependencies,
# and of theirs, appended to <out>; <seen> names the libraries already
# visited.
function(_ostwick_linked_resources target out seen)
  set(result ${${out}})
  set(visited ${${seen}})
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(sources ${target} SOURCES)
  set(candidates "")
  foreach(item IN LISTS links interface)
    list(APPEND candidates "${item}")
  endforeach()
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
      list(APPEND candidates "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(item IN LISTS candidates)
    if(NOT TARGET "${item}" OR "${item}" IN_LIST visited)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    if(imported OR NOT type MATCHES "^(OBJECT_LIBRARY|STATIC_LIBRARY)$")
      continue()
    endif()
    list(APPEND visited ${item})
    get_target_property(own ${item} OSTWICK_RESOURCES)
    if(own)
      list(APPEND result ${own})
    endif()
    _ostwick_linked_resources(${item} result visited)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
  set(${seen} ${visited} PARENT_SCOPE)
endfunction()

# The targets defined in <dir> and its subfolders, appended to <out>.
function(_ostwick_targets_in dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  set(result ${${out}} ${targets})
  foreach(subdir IN LISTS subdirs)
    _ostwick_targets_in(${subdir} result)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# ostwick_embed_resources(): gives each module (program or shared library)
# that has resources, its own or its libraries', the table of them. Runs
# once, at the end of the top folder.
function(ostwick_embed_resources)
  get_property(holders GLOBAL PROPERTY OSTWICK_RESOURCE_HOLDERS)
  if(NOT holders)
    return()
  endif()
  set(targets "")
  _ostwick_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(entries ${target} OSTWICK_RESOURCES)
    if(NOT entries)
      set(entries "")
    endif()
    set(visited "")
    _ostwick_linked_resources(${target} entries visited)
    if(NOT entries)
      continue()
    endif()
    # One entry per type, name and language (a strings file per language).
    set(lines "")
    set(keys "")
    set(files "")
    foreach(entry IN LISTS entries)
      string(REPLACE "\t" ";" fields "${entry}")
      list(GET fields 0 kind)
      list(GET fields 1 name)
      list(GET fields 2 lang)
      list(GET fields 3 file)
      set(key "${kind}/${name}/${lang}")
      if(key IN_LIST keys)
        message(FATAL_ERROR "${target}: resource ${key} is given twice")
      endif()
      list(APPEND keys "${key}")
      list(APPEND files "${file}")
      string(APPEND lines "${entry}\n")
    endforeach()
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(list_file ${binary_dir}/${target}_resources.list)
    set(source ${binary_dir}/${target}_resources.c)
    file(GENERATE OUTPUT ${list_file} CONTENT "${lines}")
    # The rule that makes the table belongs to this folder: a target of it
    # names the table, and the module's build finds the rule by the file (a
    # target dependency would make the module's own generated files, such
    # as a type library, wait for the table that embeds them).
    add_custom_command(OUTPUT ${source}
      COMMAND compat_win32_rsrcgen ${list_file} ${source}
      DEPENDS compat_win32_rsrcgen ${list_file} ${files}
      COMMENT "Embedding the resources of ${target}"
      VERBATIM)
    add_custom_target(${target}_resource_table DEPENDS ${source})
    target_sources(${target} PRIVATE ${source})
    # A C source on its own: the C++ programs' precompiled header is not for
    # it, and it joins no batch of sources.
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ostwick_embed_resources)
