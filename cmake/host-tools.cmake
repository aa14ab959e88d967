# The build-time generators under tools/ run on the build machine. A cross build takes them from
# a native build of the tools alone (PELMORA_HOST_TOOLS_ONLY=ON), which exports them to
# host-tools.cmake; the cross build imports that file under the same target names.

# Every executable defined in `dir` and its subfolders.
function(pelmora_collect_executables var dir)
  set(_found)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subdirs)
    pelmora_collect_executables(_more ${_s})
    list(APPEND _found ${_more})
  endforeach()
  set(${var} ${_found} PARENT_SCOPE)
endfunction()

function(pelmora_export_host_tools)
  pelmora_collect_executables(_tools ${CMAKE_SOURCE_DIR}/tools)
  export(TARGETS ${_tools} FILE ${CMAKE_BINARY_DIR}/host-tools.cmake)
  add_custom_target(host_tools ALL DEPENDS ${_tools})
  message(STATUS "Host tools: ${_tools}")
endfunction()
