# With VYR_PCH, a target of at least 4 source files precompiles the headers most of its files spend
# their time in (each target its own, so flags and definitions always match). Off by default: on a
# cold 2-core build it saves about 16% of the test files' compile time and 9% of the libraries', but
# ccache then needs CCACHE_SLOPPINESS=pch_defines,time_macros to keep its hits.
set(VYR_PCH_HEADERS <asio.hpp> <nlohmann/json.hpp> <string> <vector> <memory> <functional> <optional>
                    <expected> <map> <chrono>)
function(vyr_pch target count)
  if(VYR_PCH AND count GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE ${VYR_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# vyr_library(<target> [DEPS <targets...>])
#   A library made of every .cpp below the calling folder (main.cpp excluded); headers sit beside
#   their sources and are included from the repository root ("libs/common/json.hpp").
function(vyr_library name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VYR_WARNINGS} ${VYR_FUZZ_INSTRUMENT})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    list(LENGTH srcs count)
    vyr_pch(${name} ${count})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vyr_test(<name> SOURCES <files...> DEPS <targets...> [LABELS unit|servers|ui|slow] [TIMEOUT s])
#   One GoogleTest executable; each test case becomes a CTest test carrying the labels.
function(vyr_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} $<TARGET_NAME_IF_EXISTS:vyr_test_support> GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  list(LENGTH A_SOURCES count)
  vyr_pch(${name} ${count} <gtest/gtest.h>)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
endfunction()

# vyr_test_folder(<name> DEPS <targets...> [SOURCES <extra sources...>]
#                 [SERVERS <files...>] [SLOW <files...>] [TIMEOUT s])
#   Every *_test.cpp below the calling folder, found by name: a new test file needs no edit here. The
#   unit tests share one executable <name> (each executable costs a link, and links dominate small
#   tests). A file named under SERVERS or SLOW (its path below the folder) starts real servers or runs
#   long: it gets an executable of its own, <name>_<file stem>, so its global set-up never runs for the
#   unit tests, and that label. TIMEOUT (default 120 s) holds for every test of the folder but the
#   SLOW ones (SLOW_TIMEOUT, default 300 s).
function(vyr_test_folder name)
  cmake_parse_arguments(A "" "TIMEOUT;SLOW_TIMEOUT" "DEPS;SOURCES;SERVERS;SLOW" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_SLOW_TIMEOUT)
    set(A_SLOW_TIMEOUT 300)
  endif()
  set(A_SERVERS_TIMEOUT ${A_TIMEOUT})
  if(A_SOURCES)
    # Compiled once, linked into each of the folder's executables.
    add_library(${name}_shared OBJECT ${A_SOURCES})
    target_link_libraries(${name}_shared PUBLIC ${A_DEPS})
    target_include_directories(${name}_shared PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name}_shared PRIVATE
      VYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(A_DEPS ${name}_shared ${A_DEPS})
    set(A_SOURCES)
  endif()
  file(GLOB_RECURSE unit_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(label servers slow)
    string(TOUPPER ${label} key)
    foreach(f ${A_${key}})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${f}, named under ${key}, does not exist")
      endif()
      list(REMOVE_ITEM unit_files ${f})
      get_filename_component(stem ${f} NAME_WE)
      vyr_test(${name}_${stem} SOURCES ${f} ${A_SOURCES} DEPS ${A_DEPS} LABELS ${label}
               TIMEOUT ${A_${key}_TIMEOUT})
    endforeach()
  endforeach()
  if(unit_files)
    vyr_test(${name} SOURCES ${unit_files} ${A_SOURCES} DEPS ${A_DEPS} LABELS unit TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
