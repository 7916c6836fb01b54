# Shared build settings and the helper that turns a library folder into targets.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
else()
  find_package(fmt REQUIRED)
  if(HARBORVALE_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

add_library(hv_warnings INTERFACE)
target_compile_options(hv_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(HARBORVALE_WERROR)
  target_compile_options(hv_warnings INTERFACE -Werror)
endif()

if(HARBORVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12's flow analysis under ASan reports std::variant and std::string
  # members as maybe-uninitialized where they are not; the plain build keeps
  # the warning.
  target_compile_options(hv_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# harborvale_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds hv_<name> from src/*.cpp (recursively) with include/ as its public face,
# and hv_<name>_tests from tests/*_test.cpp when any exist.
function(harborvale_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(hv_${name} STATIC ${_srcs})
    target_include_directories(hv_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(hv_${name} PUBLIC ${ARG_DEPS} PRIVATE hv_warnings ${ARG_PRIVATE_DEPS})
  else()
    add_library(hv_${name} INTERFACE)
    target_include_directories(hv_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(hv_${name} INTERFACE ${ARG_DEPS})
  endif()
  harborvale_tests(${name} DEPS hv_${name} ${ARG_TEST_DEPS})
  harborvale_benchmarks(DEPS hv_${name} ${ARG_TEST_DEPS})
  harborvale_fuzz_targets(DEPS hv_${name} ${ARG_TEST_DEPS})
endfunction()

# Benchmarks are bench/*_bench.cpp beside the code they measure; each becomes
# its own program, built by the `benchmarks` target and run by `make bench`.
if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(harborvale_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT HARBORVALE_BENCHMARKS OR WIN32)
    return()
  endif()
  file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src IN LISTS _benches)
    get_filename_component(bench_name ${src} NAME_WE)
    find_package(benchmark REQUIRED)
    add_executable(${bench_name} EXCLUDE_FROM_ALL ${src})
    target_link_libraries(${bench_name} PRIVATE ${ARG_DEPS} hv_warnings benchmark::benchmark)
    set_target_properties(${bench_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    add_dependencies(benchmarks ${bench_name})
  endforeach()
endfunction()

# harborvale_discover_tests(<target> [PROPERTIES ...]): every GoogleTest case of
# <target> as its own ctest test. A GTEST_SKIP() shows as skipped, not passed,
# and a parameterised case is named by its name generator alone (CMake 3.25
# would otherwise append the printed parameter, bytes and all).
function(harborvale_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                       PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES})
endfunction()

# harborvale_tests(<name> DEPS <targets>...): hv_<name>_tests from tests/*_test.cpp.
# The Windows build has none: its programs are tested under wine from the Linux build.
function(harborvale_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(WIN32 OR NOT HARBORVALE_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    add_executable(hv_${name}_tests ${_tests})
    target_include_directories(hv_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(hv_${name}_tests PRIVATE ${ARG_DEPS} hv_warnings GTest::gtest GTest::gmock GTest::gtest_main)
    harborvale_discover_tests(hv_${name}_tests PROPERTIES ENVIRONMENT "HARBORVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# harborvale_add_subdirectories(<glob> [EXCLUDE <folder names>...]): adds every
# folder matching <glob> that holds a CMakeLists.txt, in sorted order.
function(harborvale_add_subdirectories pattern)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true ${pattern})
  list(SORT _dirs)
  foreach(dir IN LISTS _dirs)
    get_filename_component(_name ${dir} NAME)
    if(_name IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
