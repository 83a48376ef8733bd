# Fuzz targets of the parsers that read outside input.
#
# A fuzz target is a source defining
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# that checks what must hold for every input and aborts when it does not.
#
# In an ordinary build the target is linked with a replay main
# (src/testing/fuzz_replay_main.cpp) and ctest runs it as fuzz_replay.<NAME>
# over the target's corpus in the tree, so that every test run (under the
# sanitizers in CI) replays every input fuzzing has kept. With CORVANE_FUZZ=ON
# (clang only) the whole build is instrumented for coverage and the target is
# a libFuzzer binary; scripts/fuzz builds and runs it.

option(CORVANE_FUZZ "Build the fuzz targets as libFuzzer binaries (clang; ASan and UBSan)" OFF)

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library a target links is instrumented, so that fuzzing is guided by
  # their coverage; only the fuzz binaries themselves take libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVANE_BUILD_TESTS)
  # The main that replays corpus files through a target's LLVMFuzzerTestOneInput.
  add_library(corvane_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/src/testing/fuzz_replay_main.cpp)
  corvane_warnings(corvane_fuzz_replay)
endif()

# corvane_fuzz_target(NAME SOURCES ... DEPS ... CORPUS dir)
# Builds the executable NAME_fuzz. CORPUS is the folder of kept inputs,
# relative to the calling CMakeLists. scripts/fuzz finds the binary and the
# corpus through ${CMAKE_BINARY_DIR}/fuzz/NAME.env.
function(corvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "corvane_fuzz_target(${name}) needs SOURCES and CORPUS")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  if(NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "corvane_fuzz_target(${name}): no corpus folder ${ARG_CORPUS}")
  endif()
  set(target ${name}_fuzz)

  if(CORVANE_FUZZ)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    corvane_warnings(${target})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}.env
         CONTENT "binary=$<TARGET_FILE:${target}>\ncorpus=${ARG_CORPUS}\n")
    if(CORVANE_BUILD_TESTS)
      # -runs=0 runs every input of the corpus once and stops.
      add_test(NAME fuzz_replay.${name} COMMAND ${target} -runs=0 ${ARG_CORPUS})
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  elseif(CORVANE_BUILD_TESTS)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvane_fuzz_replay)
    corvane_warnings(${target})
    add_test(NAME fuzz_replay.${name} COMMAND ${target} ${ARG_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()
