# Helpers shared by every component's CMakeLists.

# Warnings are errors in the project's own code (generated code is built elsewhere).
# -Wrestrict is off: GCC 12 reports false positives in std::string at -O3 (GCC bug 105329).
# (clang, used for fuzzing, has no such warning.)
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict> -Werror)
endfunction()

# corvane_library(NAME SOURCES ... DEPS ...)
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_warnings(${name})
endfunction()

# corvane_counters(NAME): the header-only interface through which a component
# declares what it counts; src/metrics links it and implements it without
# taking in the component.
function(corvane_counters name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# corvane_test(NAME SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
function(corvane_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  corvane_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
