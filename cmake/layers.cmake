# The datapath libraries stay linkable without the device's side: checked when
# CMake configures, so a wrong include or link fails before anything builds.

# Includes, over the sources (scripts/check-layers.sh says what each may not).
function(vorby_check_layer_includes)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-layers.sh ${PROJECT_SOURCE_DIR}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${errors}")
  endif()
endfunction()

# Everything target links, directly or through its dependencies, into out.
function(vorby_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(d AND NOT d MATCHES "NOTFOUND$" AND NOT d MATCHES "^\\$<")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when target links any of the forbidden targets.
function(vorby_forbid_links target)
  vorby_link_closure(${target} closure)
  foreach(f IN LISTS ARGN)
    if(f IN_LIST closure)
      message(FATAL_ERROR "${target} links ${f}, which the datapath libraries must not need")
    endif()
  endforeach()
endfunction()

set(VORBY_DEVICE_SIDE vorby_mesh vorby_transcript vorby_sessions vorby_api vorby_http
    simdjson::simdjson PkgConfig::RE2)
