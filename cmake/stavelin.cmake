include(GoogleTest)

# Each library's and each test executable's sources are compiled together, a few to a compile
# (a unity build): the JSON, fmt and GoogleTest templates that every source instantiates are
# then made once per batch, not once per file. Names private to a source (its anonymous
# namespace) must therefore differ from those of the package's other sources.
set(STAVELIN_UNITY ON CACHE BOOL "compile the sources of each library and test executable together")
if(STAVELIN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A source compiled inside a unity file counts as a header to g++, which then warns
  # of every class with a member of a type from the anonymous namespace.
  add_compile_options(-Wno-subobject-linkage)
endif()
set(STAVELIN_UNITY_BATCH 8)

# stavelin_unity(<target>): the target's sources from the repository, in its order, go into
# batches of STAVELIN_UNITY_BATCH, each batch one generated file of the build folder that
# includes them by their path from the repository root (found through the include path).
# CMake's own unity files name each source by its absolute path, so a clone in another folder
# wrote other unity files, which the compiler cache could only match by preprocessing each of
# them (a second or more per batch); these are the same in every clone. Generated sources
# compile on their own.
function(stavelin_unity target)
  if(NOT STAVELIN_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batches "")
  set(content "")
  set(in_batch 0)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${abs}" NORMALIZE in_build)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${abs}" NORMALIZE in_repo)
    if(in_build OR NOT in_repo OR NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(APPEND content "#include \"${rel}\"\n")
    set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL STAVELIN_UNITY_BATCH)
      list(APPEND batches "${content}")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    list(APPEND batches "${content}")
  endif()
  set(index 0)
  foreach(batch IN LISTS batches)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/unity_${index}.cpp)
    # Written only when its text changes, so a fresh configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "// generated: the sources of ${target}\n${batch}" @ONLY)
    target_sources(${target} PRIVATE ${file})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# The third-party and standard headers that the package sources read (JSON and fmt through
# nearly every internal header; the HTTP library in the API, the dashboard and the probes): a
# fifth of a package source's compile time went to parsing them. They are compiled once per build
# folder and reused by every package library and the executable. The owner links what every
# package links through base (fmt brings its FMT_SHARED), so the header stays valid for all.
set(STAVELIN_LIB_PCH ON CACHE BOOL "precompile the JSON, fmt, HTTP and standard headers once for all package sources")
function(stavelin_lib_pch target)
  if(NOT STAVELIN_LIB_PCH)
    return()
  endif()
  if(NOT TARGET stavelin_lib_pch)
    add_library(stavelin_lib_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/lib_pch.cpp)
    target_link_libraries(stavelin_lib_pch PRIVATE stavelin_fmt nlohmann_json::nlohmann_json
                                                   PkgConfig::HTTPLIB Threads::Threads)
    target_precompile_headers(stavelin_lib_pch PRIVATE
      <algorithm> <chrono> <functional> <iostream> <map> <memory> <mutex> <optional> <set>
      <string> <string_view> <thread> <vector> <expected>
      <fmt/format.h> <nlohmann/json.hpp> <httplib.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM stavelin_lib_pch)
endfunction()

# stavelin_package(<name> SOURCES ... [DEPS ...] [NO_PCH])
# One static library per package, named like its folder. Includes start at the repository root.
# NO_PCH leaves out the precompiled header: for a package that does not link base (whose flags
# would not match it) or whose sources are mostly data.
function(stavelin_package name)
  cmake_parse_arguments(P "NO_PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  stavelin_unity(${name})
  if(NOT P_NO_PCH)
    stavelin_lib_pch(${name})
  endif()
endfunction()

# Every test executable that needs no Docker engine, with the programs those tests start: what
# the sanitizer pass builds (`cmake --build <dir> --target engine-free-tests`).
add_custom_target(engine-free-tests)

# Test sources are compiled without optimisation: they took two thirds of a cold build at -O2,
# and they run no faster for it, as their time goes to the processes and sockets they wait on.
# The code under test, in the package libraries, keeps the build's flags.
set(STAVELIN_TEST_COMPILE_OPTIONS -O0)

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
    target_compile_options(stavelin_test_pch PRIVATE ${STAVELIN_TEST_COMPILE_OPTIONS})
    target_precompile_headers(stavelin_test_pch PRIVATE <gtest/gtest.h> <httplib.h> <nlohmann/json.hpp>)
  endif()
  target_precompile_headers(${target} REUSE_FROM stavelin_test_pch)
endfunction()

# stavelin_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [LOCKS ...]
#               [RESOURCES ...])
# One test executable per package. Each GoogleTest case is a ctest entry of its own, named
# <name>.<Suite>.<Case> and carrying the labels (default "unit") and the time limit (default
# 300 s), so that `ctest -j` spreads a large package over every core and `ctest -R <name>`
# still picks the package. Tests may start the built executable and the fake program, so both
# are built first. LOCKS names resources (such as a fixed port) that no two cases holding the
# same name may use at once. RESOURCES asks ctest for slots of resources that a resource spec
# file lists ("services:1"), which ctest hands out among the cases that run at once.
function(stavelin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS;RESOURCES" ${ARGN})
  set(target ${name}_test)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} testkit GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${STAVELIN_TEST_COMPILE_OPTIONS})
  stavelin_unity(${target})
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
  # A case that GTEST_SKIP ended exits 0 like one that passed; its result line tells them apart,
  # so ctest reports it as skipped and scripts/test.sh can say which cases were and why.
  set(props "LABELS [==[${labels}]==] TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\] [^ ]+ \\([0-9]+ ms\\)]==]")
  if(T_LOCKS)
    string(APPEND props " RESOURCE_LOCK [==[${T_LOCKS}]==]")
  endif()
  if(T_RESOURCES)
    string(APPEND props " RESOURCE_GROUPS [==[${T_RESOURCES}]==]")
  endif()
  # An executable that this folder did not build (the sanitizer pass builds only the engine-free
  # tests) stands as one failing entry; it keeps the labels, so -L and -LE still sort it.
  set(fixup "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(GENERATE OUTPUT "${fixup}" CONTENT
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n  set_tests_properties(\${${target}_CASES} PROPERTIES ${props})\nelse()\n  set_tests_properties(${target}_NOT_BUILT PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${fixup}")
endfunction()
