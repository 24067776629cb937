# ostwick_protobuf_library(<target> <file>.proto... [LINKS <target>...])
# Compiles the schemas with protoc at build time into the static library
# <target>: the message classes for the full runtime (descriptors and
# reflection), which its users include as "<name>.pb.h". A schema that
# imports the schema of another such library names that library in LINKS:
# its folder joins protoc's import path, and its classes are linked.
find_package(Protobuf 3.21 REQUIRED)

function(ostwick_protobuf_library target)
  cmake_parse_arguments(P "" "" "LINKS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/protobuf/${target})
  set(import_dirs "")
  set(imported "")
  foreach(link IN LISTS P_LINKS)
    get_target_property(link_dirs ${link} OSTWICK_PROTO_DIRS)
    get_target_property(link_protos ${link} OSTWICK_PROTO_FILES)
    list(APPEND import_dirs ${link_dirs})
    list(APPEND imported ${link_protos})
  endforeach()
  set(protos "")
  foreach(proto IN LISTS P_UNPARSED_ARGUMENTS)
    get_filename_component(proto ${proto} ABSOLUTE)
    get_filename_component(proto_dir ${proto} DIRECTORY)
    list(APPEND protos ${proto})
    list(APPEND import_dirs ${proto_dir})
  endforeach()
  list(REMOVE_DUPLICATES import_dirs)
  set(import_args "")
  foreach(import_dir IN LISTS import_dirs)
    list(APPEND import_args -I${import_dir})
  endforeach()
  set(sources "")
  foreach(proto IN LISTS protos)
    get_filename_component(name ${proto} NAME_WE)
    set(outputs ${dir}/${name}.pb.cc ${dir}/${name}.pb.h)
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND protobuf::protoc --cpp_out=${dir} ${import_args} ${proto}
      DEPENDS ${proto} ${imported} protobuf::protoc
      COMMENT "Compiling the schema ${name}.proto"
      VERBATIM)
    list(APPEND sources ${dir}/${name}.pb.cc)
  endforeach()
  # Generated code keeps its own file-scope names: compiled on its own.
  set_source_files_properties(${sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_LINKS})
  set_target_properties(${target} PROPERTIES
    OSTWICK_PROTO_DIRS "${import_dirs}"
    OSTWICK_PROTO_FILES "${protos};${imported}")
endfunction()
