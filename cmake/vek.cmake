# vek_library(<name> DIR <dir> [DEPS <targets>...])
# One static library from the .cpp files of one package directory (test files
# excluded).
function(vek_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEK_LIBRARIES ${name})
endfunction()

# Adds every direct sub-directory of the current source directory that has a
# CMakeLists.txt.
function(vek_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every target defined below dir, sub-directories included.
function(vek_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vek_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The headers that nearly every file includes, parsed once a tree.
set(VEK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  "${CMAKE_SOURCE_DIR}/base/errors/error.h" "${CMAKE_SOURCE_DIR}/base/json/json.h")

# Called once, after every target is defined. In the test build the test code
# (every target under tests/) is compiled at -O0. With VEK_PCH, every C++
# target but the Asio translation unit and the fuzz targets uses one of two
# precompiled headers: the product code's, or the test code's (which adds
# GoogleTest and GoogleMock, and follows the test code's optimisation level).
function(vek_finish_targets)
  vek_collect_targets(${CMAKE_SOURCE_DIR} targets)
  if(VEK_PCH)
    set(stub ${CMAKE_BINARY_DIR}/vek_pch_stub.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// The precompiled headers' own translation unit.\n")
    add_library(vek_pch STATIC ${stub})
    target_link_libraries(vek_pch PRIVATE Boost::boost fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(vek_pch PRIVATE ${VEK_PCH_HEADERS})
    add_library(vek_test_pch STATIC ${stub})
    target_link_libraries(vek_test_pch PRIVATE Boost::boost fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                                               GTest::gmock GTest::gtest)
    target_precompile_headers(vek_test_pch PRIVATE ${VEK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    if(VEK_SANITIZE)
      target_compile_options(vek_test_pch PRIVATE -O0)
    endif()
  endif()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    set(test_code OFF)
    if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      set(test_code ON)
    endif()
    if(test_code AND VEK_SANITIZE)
      target_compile_options(${t} PRIVATE -O0)
    endif()
    if(NOT VEK_PCH OR t MATCHES "^(vek_pch|vek_test_pch|base_asio)$" OR dir MATCHES "/tests/fuzz$")
      continue()
    endif()
    if(test_code)
      target_precompile_headers(${t} REUSE_FROM vek_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM vek_pch)
    endif()
  endforeach()
endfunction()
