# One static library per module directory under src/, plus one test binary of its *_test.cpp.
#
#   corvantis_module(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [EXCLUDE <files...>])
#
# Sources are the directory's *.cpp files except *_test.cpp and EXCLUDE; the public include
# root is src/, so other modules include "<module>/<header>.hpp".

# -Wno-mismatched-new-delete: g++ 12 reports the coroutine frames of Asio's awaitables as
# allocated by one operator new and freed by a mismatched operator delete once it inlines
# Asio's frame allocator (thread-local recycling with aligned sizes); the pair does match. The
# false report appears in any file that awaits, so it is switched off here once rather than per
# file.
set(CORVANTIS_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# Module libraries and test binaries compile as unity units of a few files each: a file is
# mostly the parse of the headers it shares with its neighbours (Asio, the JSON bindings, gtest
# for tests) and the instantiation of the same templates, so compiling several in one unit does
# that once. Files of one unit share their anonymous namespace, so file-local helpers carry
# names of their own (test files keep theirs in a namespace named after the file). Switch it
# off to rebuild one edited file alone.
option(CORVANTIS_UNITY "Compile module libraries and test binaries as unity units" ON)

# Test files are compiled without optimisation: the code under test lives in the module
# libraries, compiled as the agent is, while a test file is mostly fixtures and coroutine
# bodies whose optimisation cost two thirds of its compile time and bought nothing measurable
# in the suite's run time. Benchmarks and fuzz targets keep the build type's optimisation.
set(CORVANTIS_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation flag of the test files")
set(CORVANTIS_UNITY_BATCH 8 CACHE STRING "Files per unity unit")

# corvantis_unity(<target>): compiles the target's sources as unity units when enabled.
function(corvantis_unity target)
  if(CORVANTIS_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${CORVANTIS_UNITY_BATCH})
    # g++ says a type "has a field whose type has no linkage" when a coroutine frame holds a lambda
    # defined in an included file rather than the one being compiled; the included .cpp files are
    # that file here, so the warning only tells how the unit was assembled.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(corvantis_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  foreach(_ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()

  set(_lib corvantis_${name})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${_lib} PRIVATE ${CORVANTIS_WARNINGS})
    target_link_libraries(${_lib} PUBLIC ${M_DEPS})
    target_precompile_headers(${_lib} REUSE_FROM corvantis_pch)
    corvantis_unity(${_lib})
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_lib} INTERFACE ${M_DEPS})
  endif()
  add_library(corvantis::${name} ALIAS ${_lib})

  if(CORVANTIS_TESTS AND _tests)
    set(_exe ${name}_test)
    add_executable(${_exe} ${_tests})
    target_compile_options(${_exe} PRIVATE ${CORVANTIS_WARNINGS} ${CORVANTIS_TEST_OPTIMIZATION})
    target_link_libraries(${_exe} PRIVATE ${_lib} ${M_TEST_DEPS} corvantis_testkit GTest::gmock_main)
    target_precompile_headers(${_exe} REUSE_FROM corvantis_test_pch)
    corvantis_unity(${_exe})
    # Discovery at test time keeps the build free of test runs; each test case is its own
    # CTest test so `ctest -j` spreads them over the cores. Listing a sanitizer build's tests
    # on a loaded machine takes longer than CMake's default 5 s: give it two minutes.
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      TEST_PREFIX "${name}."
      PROPERTIES LABELS ${name})
  endif()
endfunction()

function(corvantis_discover_modules)
  file(GLOB _dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/src/*)
  list(SORT _dirs)
  foreach(_dir IN LISTS _dirs)
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      get_filename_component(_m ${_dir} NAME)
      if(_m STREQUAL "testkit" AND NOT CORVANTIS_TESTS)
        continue()
      endif()
      if(CORVANTIS_MODULES AND NOT _m IN_LIST CORVANTIS_MODULES AND NOT _m STREQUAL "testkit")
        continue()
      endif()
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()
