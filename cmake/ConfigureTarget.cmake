# One place for the language level, warnings and sanitizers of every target.
function(davedudo_configure_target target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-sign-compare)
  endif()
  if(DAVEDUDO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(DAVEDUDO_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# A folder library: every .cpp of the folder except the ones named in EXCLUDE.
function(davedudo_folder_library target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    # A folder whose code has not landed yet still gives a linkable library.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  davedudo_configure_target(${target})
endfunction()

# A test program per folder of tests: every *_test.cpp below tests/<folder>.
function(davedudo_test_program target folder)
  cmake_parse_arguments(ARG "RUNS_PROGRAM" "" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    DAVEDUDO_BINARY="${CMAKE_BINARY_DIR}/app/davedudo"
    DAVEDUDO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DAVEDUDO_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  # Tests that run the program as a separate process need it built first.
  if(ARG_RUNS_PROGRAM AND TARGET davedudo)
    add_dependencies(${target} davedudo)
  endif()
  davedudo_configure_target(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
