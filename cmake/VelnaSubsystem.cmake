# velna_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [EXCLUDE <files>...])
#
# Builds one static library from every .cc file under the calling folder,
# except tests (*_test.cc), benchmarks (*_bench.cc), test-only helpers
# (*_testutil.cc), and anything under a testdata/ folder. The repository
# root is the include root, so headers are included as
# "<subsystem>/<topic>/<file>.h". Headers that other subsystems may use sit
# beside the code; headers under an internal/ folder are private to the
# subsystem.
#
# EXCLUDE names sources (relative to the calling folder) that the library
# leaves out, such as those of a module the subsystem builds apart.
#
# Every *_test.cc (with any *_testutil.cc) goes into one test executable,
# <name>_tests, whose tests are registered with CTest under the label <name>.
function(velna_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER all_sources EXCLUDE REGEX "/testdata/")
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_(test|bench|testutil)\\.cc$")
  list(FILTER lib_sources EXCLUDE REGEX "/main\\.cc$")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_(test|testutil)\\.cc$")

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  if(VELNA_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          velna_testing GTest::gtest GTest::gmock)
    gtest_discover_tests(${name}_tests
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${name}.")
  endif()
endfunction()
