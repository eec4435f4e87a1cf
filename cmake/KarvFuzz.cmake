# karv_fuzz(<name> DEPS <targets...>)
#
# One fuzz target of the calling directory: <name>_fuzz.cpp defines
# LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize), and the
# folder fuzz/<name>/ beside it holds the target's checked-in corpus: the
# seed inputs and every input that once made it fail.
#
# In a KARV_FUZZ build (clang) the target is the libFuzzer program
# fuzz_<name>, and its CTest test (label "fuzz") runs it over the corpus and
# for KARV_FUZZ_SECONDS more; new inputs go to fuzz/<name>-new/ of the build
# directory, failing ones to fuzz/<name>-crash-*, never into the source tree.
# In every other build the target is linked with the replay driver and its
# test runs it once over each corpus file, so that a mended fault stays
# mended under the ordinary suite.
set(KARV_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz test fuzzes past its corpus")
if(KARV_FUZZ)
  add_custom_target(karv_fuzz_all)
endif()

function(karv_fuzz name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  if(NOT EXISTS ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no corpus folder ${corpus}")
  endif()
  set(exe fuzz_${name})
  add_executable(${exe} ${src})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${A_DEPS})
  if(KARV_FUZZ)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(karv_fuzz_all ${exe})
    set(work ${PROJECT_BINARY_DIR}/fuzz/${name}-new)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${name}
             COMMAND ${exe} -max_total_time=${KARV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
                     -print_final_stats=1 -close_fd_mask=3
                     -artifact_prefix=${PROJECT_BINARY_DIR}/fuzz/${name}- ${work} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz
                         TIMEOUT 600)
  else()
    target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/classes/basic/FuzzReplay_main.cpp)
    add_test(NAME fuzz.${name} COMMAND ${exe} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
