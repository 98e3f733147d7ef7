include(GoogleTest)

# stavelin_package(<name> SOURCES ... [DEPS ...])
# One static library per package, named like its folder. Includes start at the repository root.
function(stavelin_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
endfunction()

# Every test executable that needs no Docker engine, with the programs those tests start: what
# the sanitizer pass builds (`cmake --build <dir> --target engine-free-tests`).
add_custom_target(engine-free-tests)

# The headers that every test source reads through testkit.h (GoogleTest, cpp-httplib,
# nlohmann-json: over half of a test source's compile time went to parsing them), compiled once
# per build folder and reused by every test executable. The owner links what every test links
# (testkit brings them with their compile definitions), so its flags are the tests' flags and
# the header stays valid for all of them.
set(STAVELIN_TEST_PCH ON CACHE BOOL "precompile the test framework, HTTP and JSON headers once for all tests")
function(_stavelin_test_pch target)
  if(NOT STAVELIN_TEST_PCH)
    return()
  endif()
  if(NOT TARGET stavelin_test_pch)
    add_library(stavelin_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(stavelin_test_pch PRIVATE testkit GTest::gtest)
    target_precompile_headers(stavelin_test_pch PRIVATE <gtest/gtest.h> <httplib.h> <nlohmann/json.hpp>)
  endif()
  target_precompile_headers(${target} REUSE_FROM stavelin_test_pch)
endfunction()

# stavelin_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [LOCKS ...])
# One test executable per package. Each GoogleTest case is a ctest entry of its own, named
# <name>.<Suite>.<Case> and carrying the labels (default "unit") and the time limit (default
# 300 s), so that `ctest -j` spreads a large package over every core and `ctest -R <name>`
# still picks the package. Tests may start the built executable and the fake program, so both
# are built first. LOCKS names resources (such as a fixed port) that no two cases holding the
# same name may use at once.
function(stavelin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  set(target ${name}_test)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} testkit GTest::gtest GTest::gtest_main)
  _stavelin_test_pch(${target})
  set(starts stavelin stavelin-fake)
  add_dependencies(${target} ${starts})

  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  if(NOT "engine" IN_LIST labels)
    add_dependencies(engine-free-tests ${target} ${starts})
  endif()

  # The cases are listed when ctest starts (not at build time, so a build never runs a test
  # program), and again only after the executable changed. Their properties are set by the
  # include file below rather than through gtest_discover_tests: it passes them on unquoted,
  # which splits a list (two labels) into property names and drops everything after it.
  gtest_discover_tests(${target}
    TEST_PREFIX "${name}."
    TEST_LIST ${target}_CASES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  set(props "LABELS [==[${labels}]==] TIMEOUT ${T_TIMEOUT}")
  if(T_LOCKS)
    string(APPEND props " RESOURCE_LOCK [==[${T_LOCKS}]==]")
  endif()
  # An executable that this folder did not build (the sanitizer pass builds only the engine-free
  # tests) stands as one failing entry; it keeps the labels, so -L and -LE still sort it.
  set(fixup "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(GENERATE OUTPUT "${fixup}" CONTENT
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n  set_tests_properties(\${${target}_CASES} PROPERTIES ${props})\nelse()\n  set_tests_properties(${target}_NOT_BUILT PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${fixup}")
endfunction()
