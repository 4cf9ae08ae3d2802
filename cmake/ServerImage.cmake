# The server as an image: the same sources as the native program, compiled
# for the port and its C++ runtime, with the port in the Linux layer's place.
# Needs marnel_port_setup and marnel_port_cxx_setup first.
#
#   marnel_server_image(NAME <name> PROGRAM <executable target>
#                       REPLACED <targets...> [OUTPUT_DIR <dir>] [NOTES ...])
#     builds <dir>/<name>.qve from the program's sources and those of every
#     library it links, leaving out the REPLACED targets (the Linux layer,
#     whose calls the image imports instead).

# The sources and include folders of TARGET and of every target it links,
# REPLACED ones left out. Only static libraries and interface targets are
# walked; anything else a target links is a system library the port's C
# library stands for.
function(marnel_collect_sources target replaced out_sources out_includes)
  set(pending ${target})
  set(seen)
  set(sources)
  set(includes)
  while(pending)
    list(POP_FRONT pending name)
    if(NOT TARGET ${name} OR name IN_LIST seen OR name IN_LIST replaced)
      continue()
    endif()
    list(APPEND seen ${name})
    get_target_property(aliased ${name} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(type ${name} TYPE)
    get_target_property(links ${name} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
    get_target_property(dirs ${name} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND includes ${dirs})
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(links ${name} LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
    get_target_property(dirs ${name} INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND includes ${dirs})
    endif()
    get_target_property(source_dir ${name} SOURCE_DIR)
    get_target_property(own ${name} SOURCES)
    foreach(source IN LISTS own)
      if(source MATCHES "\\.(cpp|c)$")
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND sources ${source})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES includes)
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_includes} ${includes} PARENT_SCOPE)
endfunction()

function(marnel_server_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;PROGRAM;OUTPUT_DIR" "REPLACED;NOTES")
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  marnel_collect_sources(${arg_PROGRAM} "${arg_REPLACED}" sources includes)
  # The host's system folders stay out of an image's search path: a header
  # musl lacks must fail the build, not come from the host's C library. A
  # library found there (nlohmann/json) is reached through a folder that
  # holds only its own headers.
  set(shims ${arg_OUTPUT_DIR}/${arg_NAME}.include)
  file(MAKE_DIRECTORY ${shims})
  # Line tables for the image's stacks and profiles; the full debug
  # information of as many units as the native program is a sixth of their
  # compile time, and the native program is the one debugged.
  set(flags -DNDEBUG -gline-tables-only)
  foreach(dir IN LISTS includes)
    if(dir MATCHES "^/usr/")
      continue()
    endif()
    list(APPEND flags -I${dir})
  endforeach()
  find_path(MARNEL_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
  file(CREATE_LINK ${MARNEL_NLOHMANN_INCLUDE}/nlohmann ${shims}/nlohmann SYMBOLIC)
  list(APPEND flags -isystem ${shims})
  # The headers nearly every unit parses first, once, as the native tree's
  # libraries have them (cmake/Targets.cmake): a fifth of each unit's time.
  marnel_port_cxx_image(NAME ${arg_NAME} OUTPUT_DIR ${arg_OUTPUT_DIR} SOURCES ${sources} FLAGS ${flags}
    NOTES ${arg_NOTES} HEADERS ${MARNEL_COMMON_HEADERS} LOCAL_SYMBOLS)
  set(MARNEL_PORT_IMAGE_${arg_NAME} ${MARNEL_PORT_IMAGE_${arg_NAME}} PARENT_SCOPE)
endfunction()
