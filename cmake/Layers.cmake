# quorvel_test_target(<target>)
#
# Test code (tests/**) compiles lighter than the product it checks: -O1 with
# line tables only in the default build type, which halves its compile time
# and memory while keeping backtraces; the product libraries it links stay
# as they are.
set(QUORVEL_TEST_OPTIMIZE -O1 -g1 CACHE STRING
    "Optimisation and debug options of the test sources in RelWithDebInfo builds")
function(quorvel_test_target target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${QUORVEL_TEST_OPTIMIZE}>")
endfunction()

# Product files of a layer that opts in (UNITY) are compiled in batches too:
# most of a product file's compile time is parsing the same standard, fmt and
# JSON headers, which a batch does once. The value is the batch size; 0
# compiles each file on its own. Files that are heavy alone stay alone
# (SKIP_UNITY_BUILD_INCLUSION), as a batch around one would lengthen the
# build's longest step.
set(QUORVEL_UNITY_PRODUCT 4 CACHE STRING "Product files compiled together in one unit (0: each alone)")

# quorvel_layer(NAME <lib> DIRS <folders under src/> [DEPS <targets>] [EXCLUDE <regex>] [UNITY])
#
# Builds one library from every .cpp file under the given folders. Sources are
# globbed, so adding a file needs no edit here. A layer without sources yet is
# an interface library that still carries its dependencies.
function(quorvel_layer)
  cmake_parse_arguments(L "UNITY" "NAME;EXCLUDE" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    if(L_UNITY AND QUORVEL_UNITY_PRODUCT)
      set_target_properties(${L_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_PRODUCT})
    endif()
    target_compile_options(${L_NAME} PRIVATE ${QUORVEL_WARNINGS})
    target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# Test files of one executable are compiled in batches (a unity build): they
# share GoogleTest, the JSON engine and the fixtures, and instantiating those
# once per batch instead of once per file is most of a test file's compile
# time. The value is the batch size; 0 compiles each file on its own. Every
# test program also builds at 16 and 32, but a batch of 16 summary tests
# takes 1.1 GB to compile (8: under 800 MB) for 2-3 % of the clean build, and
# at 32 the largest unit (the audio tests) holds up the end of the build.
set(QUORVEL_UNITY_TESTS 8 CACHE STRING "Test files compiled together in one unit (0: each alone)")
set(QUORVEL_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING
  "Seconds a test program may take to list its tests before a run")

# quorvel_tests(DIR <folder under tests/> LINK <targets>)
#
# One executable per kind of test in a folder: *_test.cpp (label unit),
# *_itest.cpp (label integration), *_e2etest.cpp (label e2e).
function(quorvel_tests)
  cmake_parse_arguments(T "" "DIR" "LINK" ${ARGN})
  string(REPLACE "/" "_" stem ${T_DIR})
  foreach(kind unit integration e2e)
    if(kind STREQUAL "unit")
      set(pattern "*_test.cpp")
    elseif(kind STREQUAL "integration")
      set(pattern "*_itest.cpp")
    else()
      set(pattern "*_e2etest.cpp")
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${T_DIR}/${pattern})
    if(NOT found)
      continue()
    endif()
    set(exe ${stem}_${kind}_tests)
    add_executable(${exe} ${found})
    target_compile_options(${exe} PRIVATE ${QUORVEL_WARNINGS})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${T_LINK} GTest::gmock GTest::gtest_main)
    if(QUORVEL_UNITY_TESTS)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_TESTS})
    endif()
    quorvel_test_target(${exe})
    # Listing the tests starts the program: under a sanitizer on a busy
    # machine that alone can take longer than the usual 5 s.
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${QUORVEL_TEST_DISCOVERY_TIMEOUT}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${kind} ENVIRONMENT "QUORVEL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# quorvel_embed(TARGET <lib> SYMBOL <c identifier> FILE <path>)
#
# Puts a file's bytes into a library at build time (assembler .incbin, so a
# large file costs no compile time). Reach them with base/embedded.h:
#   QUORVEL_DECLARE_EMBEDDED(silero_model);
#   std::span<const unsigned char> bytes = QUORVEL_EMBEDDED(silero_model);
function(quorvel_embed)
  cmake_parse_arguments(E "" "TARGET;SYMBOL;FILE" "" ${ARGN})
  get_filename_component(file ${E_FILE} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_SYMBOL}.S)
  file(WRITE ${out}.in
    "    .section .rodata\n"
    "    .global quorvel_embedded_${E_SYMBOL}_begin\n"
    "    .global quorvel_embedded_${E_SYMBOL}_end\n"
    "    .balign 64\n"
    "quorvel_embedded_${E_SYMBOL}_begin:\n"
    "    .incbin \"${file}\"\n"
    "quorvel_embedded_${E_SYMBOL}_end:\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${out}.in ${out} COPYONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
