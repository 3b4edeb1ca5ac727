# quorvel_test_target(<target>)
#
# Test code (tests/**) compiles lighter than the product it checks: without
# optimisation and with line tables only in the default build type, which
# keeps backtraces; the product libraries it links stay as they are, so the
# tests run the product's code as built. -O1 instead of -O0 costs a fifth
# more of a test unit's compile time and gains nothing the tests measure.
set(QUORVEL_TEST_OPTIMIZE -O0 -g1 CACHE STRING
    "Optimisation and debug options of the test sources in RelWithDebInfo builds")
function(quorvel_test_target target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${QUORVEL_TEST_OPTIMIZE}>")
endfunction()

# quorvel_bench_target(<target>)
#
# Benchmark code keeps the product's -O2, so that it and the anchors it is
# compared with run as optimised as the program; its debug information is
# line tables only (-g1), which is what a profile of a benchmark reads and
# which leaves the code the compiler generates as it is. Full debug
# information took a quarter of a benchmark file's compile time.
set(QUORVEL_BENCH_DEBUG -g1 CACHE STRING "Debug options of the benchmark sources in RelWithDebInfo builds")
function(quorvel_bench_target target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${QUORVEL_BENCH_DEBUG}>")
endfunction()

# Product files of a layer that opts in (UNITY) are compiled in batches too:
# most of a product file's compile time is parsing the same standard, fmt and
# JSON headers, which a batch does once. The value is the batch size; 0
# compiles each file on its own. Files that are heavy alone stay alone
# (SKIP_UNITY_BUILD_INCLUSION), as a batch around one would lengthen the
# build's longest step. Batches of 8 instead of 4 took the clean build
# (ccache off, -j8 on 8 cores) from 2,063 to 1,945 CPU-s together with the
# tests' 16 below; the product's share fell from 1,051 to 986 step-seconds.
set(QUORVEL_UNITY_PRODUCT 8 CACHE STRING "Product files compiled together in one unit (0: each alone)")

# quorvel_product_part(<static library>)
#
# Product code is compiled once, position independent, and serves twice: as
# the static archives the program links (its start-up depends on that) and
# as the one shared library that the test and bench programs link (see
# quorvel_product_library), so an edit relinks one library instead of every
# test program. Without semantic interposition GCC inlines and binds calls
# within a file as it does for the program's default position-independent
# executable code.
function(quorvel_product_part target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()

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
# test program also builds at 32, but there the largest unit (the audio
# tests) holds up the end of the build; at 16 the longest step is 37 s and
# a batch takes about 1.1 GB to compile (8: under 800 MB).
set(QUORVEL_UNITY_TESTS 16 CACHE STRING "Test files compiled together in one unit (0: each alone)")
set(QUORVEL_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING
  "Seconds a test program may take to list its tests before a run")

# quorvel_tests(DIR <folder under tests/> [LINK <targets>] [EXCLUDE <regex>])
#
# One executable per kind of test in a folder: *_test.cpp (label unit),
# *_itest.cpp (label integration), *_e2etest.cpp (label e2e). Each links the
# product's shared library and the targets given. Files matching EXCLUDE are
# left to a program of their own.
set(QUORVEL_TEST_KINDS unit integration e2e)
set(QUORVEL_TEST_FILES "*_test.cpp" "*_itest.cpp" "*_e2etest.cpp")
function(quorvel_tests)
  cmake_parse_arguments(T "" "DIR;EXCLUDE" "LINK" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUORVEL_TEST_FOLDERS ${T_DIR})
  string(REPLACE "/" "_" stem ${T_DIR})
  foreach(kind pattern IN ZIP_LISTS QUORVEL_TEST_KINDS QUORVEL_TEST_FILES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${T_DIR}/${pattern})
    if(T_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "${T_EXCLUDE}")
    endif()
    if(NOT found)
      continue()
    endif()
    set(exe ${stem}_${kind}_tests)
    add_executable(${exe} ${found})
    target_compile_options(${exe} PRIVATE ${QUORVEL_WARNINGS})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${T_LINK} quorvel_test_main)
    quorvel_link_product(${exe})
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

# quorvel_check_test_folders()
#
# Stops the configuration when a folder of tests/ holds test files but no
# quorvel_tests(DIR <folder>) builds them; a folder given to quorvel_tests()
# covers its subfolders. Globbed, so a new folder reruns the check.
function(quorvel_check_test_folders)
  get_property(built GLOBAL PROPERTY QUORVEL_TEST_FOLDERS)
  list(TRANSFORM QUORVEL_TEST_FILES PREPEND ${PROJECT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE patterns)
  file(GLOB_RECURSE tests RELATIVE ${PROJECT_SOURCE_DIR}/tests CONFIGURE_DEPENDS ${patterns})
  set(unbuilt)
  foreach(test IN LISTS tests)
    set(covered FALSE)
    foreach(folder IN LISTS built)
      string(FIND "${test}" "${folder}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
        break()
      endif()
    endforeach()
    if(NOT covered)
      list(APPEND unbuilt tests/${test})
    endif()
  endforeach()
  if(unbuilt)
    list(JOIN unbuilt "\n  " listed)
    message(FATAL_ERROR "No test program builds these test files; give their folder to quorvel_tests() "
                        "in tests/CMakeLists.txt (a subsystem folder: add it to QUORVEL_SUBSYSTEMS in the "
                        "top CMakeLists.txt):\n  ${listed}")
  endif()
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

# quorvel_product_library(PARTS <libraries>)
#
# quorvel_product, one shared library of the product's objects for the test
# and bench programs: they link it instead of the static archives, with
# LINK_DEPENDS_NO_SHARED, so an edit of the product relinks this library and
# the program, not every test program. It carries the parts' usage
# requirements. The static archives of other projects that the parts link
# (SQLite, RE2, libsodium) are not position independent: they are linked
# into each program that links this library, which resolves the library's
# references to them. A program is relinked when the set of symbols the
# library needs from outside changes (the imports file below), so a new call
# into one of those archives reaches every program.
function(quorvel_product_library)
  cmake_parse_arguments(P "" "" "PARTS" ${ARGN})
  set(parts)
  foreach(part IN LISTS P_PARTS)
    if(TARGET ${part})
      list(APPEND parts ${part})
    endif()
  endforeach()
  add_library(quorvel_product SHARED)
  # Calls between the product's own functions stay inside the library, as
  # in the program; data is still bound through the global scope, so a
  # variable that a test program also holds (a copy relocation) is one.
  target_link_options(quorvel_product PRIVATE LINKER:-Bsymbolic-functions)
  foreach(part IN LISTS parts)
    get_target_property(type ${part} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      quorvel_product_part(${part})
      target_sources(quorvel_product PRIVATE $<TARGET_OBJECTS:${part}>)
    endif()
    foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FEATURES)
      get_target_property(values ${part} INTERFACE_${property})
      if(values)
        set_property(TARGET quorvel_product APPEND PROPERTY INTERFACE_${property} ${values})
      endif()
    endforeach()
    get_target_property(deps ${part} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      set(scope PUBLIC)
      if(dep MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(dep ${CMAKE_MATCH_1})
        set(scope PRIVATE)
      endif()
      if(dep IN_LIST parts)
        continue()
      endif()
      if(TARGET ${dep})
        get_target_property(dep_type ${dep} TYPE)
        get_target_property(imported ${dep} IMPORTED)
        if(dep_type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
          get_target_property(dep_links ${dep} INTERFACE_LINK_LIBRARIES)
          if(dep_links MATCHES "\\.a(;|$)")
            set(scope INTERFACE)
          endif()
        endif()
      endif()
      target_link_libraries(quorvel_product ${scope} ${dep})
    endforeach()
  endforeach()

  set(imports ${CMAKE_CURRENT_BINARY_DIR}/quorvel_product.imports)
  add_custom_command(OUTPUT ${imports}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:quorvel_product> -DOUTPUT=${imports} -DNM=${CMAKE_NM}
            -P ${PROJECT_SOURCE_DIR}/cmake/write_imports.cmake
    DEPENDS quorvel_product ${PROJECT_SOURCE_DIR}/cmake/write_imports.cmake VERBATIM)
  add_custom_target(quorvel_product_imports DEPENDS ${imports})
  set_property(GLOBAL PROPERTY QUORVEL_PRODUCT_IMPORTS ${imports})
endfunction()

# quorvel_link_product(<target>)
#
# Links a test or bench program (or a library of theirs) against the
# product's shared library; a program is relinked only when the library's
# imports change, not at every edit of the product.
function(quorvel_link_product target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${target} PUBLIC quorvel_product)
  else()
    get_property(imports GLOBAL PROPERTY QUORVEL_PRODUCT_IMPORTS)
    target_link_libraries(${target} PRIVATE quorvel_product)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS_NO_SHARED ON)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${imports})
    add_dependencies(${target} quorvel_product_imports)
  endif()
endfunction()
