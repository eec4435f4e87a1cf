# karv_area(<library> [DEPS <targets...>] [EXCLUDE <files...>] [TEST_DEPS <targets...>]
#           [PART_OF <library>])
#
# Builds the area library of the calling directory from every *.cpp there that
# is neither a test (*_test.cpp) nor a benchmark (*_bench.cpp) nor a program
# main (*_main.cpp), and a GoogleTest program <library>_tests from its
# *_test.cpp files, registered with CTest, and one program per *_bench.cpp
# (built, never run by CTest).  Fuzz targets (*_fuzz.cpp) are added by
# karv_fuzz (cmake/KarvFuzz.cmake).  System code is built without
# exceptions; tests keep GoogleTest's defaults.  With PART_OF, the sources
# are built into that library, defined earlier, since one piece of a layer
# that spans two directories is one library; <library> then names it for the
# targets that link it.  DEPS names the lowest layers last (layers.txt): the
# linker takes from an archive only what the objects before it asked for,
# so it should meet a library's callers before the library.
function(karv_area lib)
  cmake_parse_arguments(A "" "PART_OF" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(src "")
  set(tests "")
  set(benches "")
  foreach(f IN LISTS all_src)
    get_filename_component(n ${f} NAME)
    if(n IN_LIST A_EXCLUDE)
      continue()
    elseif(n MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(n MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(n MATCHES "_main\\.cpp$" OR n MATCHES "_fuzz\\.cpp$")
      continue()
    else()
      list(APPEND src ${f})
    endif()
  endforeach()

  if(A_PART_OF)
    target_sources(${A_PART_OF} PRIVATE ${src})
    list(REMOVE_ITEM A_DEPS ${A_PART_OF})
    target_link_libraries(${A_PART_OF} PUBLIC ${A_DEPS})
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${A_PART_OF})
  elseif(src)
    add_library(${lib} STATIC ${src})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE -fno-exceptions)
    target_link_libraries(${lib} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${A_DEPS} Threads::Threads)
  endif()

  if(tests)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  # Benchmarks are built with the area but never run by CTest.
  foreach(f IN LISTS benches)
    get_filename_component(n ${f} NAME_WE)
    add_executable(${n} ${f})
    target_link_libraries(${n} PRIVATE ${lib} ${A_TEST_DEPS})
    if(TARGET benchmark::benchmark)
      target_link_libraries(${n} PRIVATE benchmark::benchmark)
    endif()
  endforeach()
endfunction()

# karv_room(<library> [SOURCES <files...>] [TESTS <files...>]): one room of a
# layer whose directory is split by subsystem.  The room's sources are built
# into <library>, which the layer's own CMakeLists.txt defines before adding
# its rooms; its tests join the layer's GoogleTest program <library>_tests,
# which the layer makes once every room is in (karv_room_tests).
function(karv_room lib)
  cmake_parse_arguments(A "" "" "SOURCES;TESTS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM A_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  target_sources(${lib} PRIVATE ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ${lib}_ROOM_TESTS ${A_TESTS})
endfunction()

# karv_room_tests(<library> [TEST_DEPS <targets...>]): the GoogleTest program
# of every room's tests of <library>, registered with CTest.
function(karv_room_tests lib)
  cmake_parse_arguments(A "" "" "TEST_DEPS" ${ARGN})
  get_property(tests GLOBAL PROPERTY ${lib}_ROOM_TESTS)
  add_executable(${lib}_tests ${tests})
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# karv_program(<name> <main.cpp> DEPS <targets...>): a program of the system.
function(karv_program name main)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${main})
  target_compile_options(${name} PRIVATE -fno-exceptions)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
