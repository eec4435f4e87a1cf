# karv_daemon_test(NAME SCRIPT [TIMEOUT SECONDS] [ARGS ...]): a test of real
# daemons on harness nodes.  The script, in the calling directory, gets the
# arguments every such test takes (the node harness, the host, the daemon,
# the group service and the source tree), then ARGS; TIMEOUT defaults to 300.
function(karv_daemon_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                   ${PROJECT_SOURCE_DIR}/platform/nodes/karvnodes $<TARGET_FILE:karvhost>
                   $<TARGET_FILE:karvd> $<TARGET_FILE:zupts> ${PROJECT_SOURCE_DIR} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
