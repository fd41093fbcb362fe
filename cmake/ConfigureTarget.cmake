# One place for the language level, warnings and sanitizers of every target.
function(davedudo_configure_target target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-unused-parameter -Wno-sign-compare)
    if(DAVEDUDO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(DAVEDUDO_SANITIZE)
    # GCC's "undefined" leaves out floating-point division by zero: asked for on its own.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined,float-divide-by-zero -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-divide-by-zero)
  endif()
  if(DAVEDUDO_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# The headers of the current folder, reached as "<folder>/<name>.h" through an include root that
# holds only a link to this folder (<build>/include/<folder>/<folder>). A library passes its root on
# to the targets that link it and to no others, so a header of a folder that is not below is not
# found: an upward include fails to compile.
function(davedudo_folder_headers target scope)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# A folder library from its listed sources.
function(davedudo_library target)
  add_library(${target} STATIC ${ARGN})
  davedudo_folder_headers(${target} PUBLIC)
  davedudo_configure_target(${target})
endfunction()

# A test program for one folder of tests: SOURCES below tests/<folder>, linked with LIBS.
function(davedudo_test_program target folder)
  cmake_parse_arguments(ARG "RUNS_PROGRAM" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Test helpers of other folders are reached as "<folder>/<name>.h" below tests/.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    DAVEDUDO_BINARY="${CMAKE_BINARY_DIR}/app/davedudo"
    DAVEDUDO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DAVEDUDO_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  # Tests that run the program as a separate process need it built first.
  if(ARG_RUNS_PROGRAM AND TARGET davedudo)
    add_dependencies(${target} davedudo)
  endif()
  if(TARGET test_programs)
    add_dependencies(test_programs ${target})
  endif()
  davedudo_configure_target(${target})
  # The tests that run the external tile checks (suites named *TileChecks) carry the label
  # "tile-checks": the sanitizer pass leaves them out.
  gtest_discover_tests(${target} TEST_FILTER "-*TileChecks.*" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${target} TEST_FILTER "*TileChecks.*" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS tile-checks)
endfunction()
