# Fuzz targets live beside the parser they feed, as fuzz/<name>_fuzz.cpp, each
# defining LLVMFuzzerTestOneInput, with a small seed corpus in fuzz/corpus/<name>/.
#
# With HARBORVALE_FUZZ (clang only; scripts/fuzz sets it up) every target is a
# libFuzzer program in <build>/fuzz/. In the ordinary build each target is
# linked with a plain main that feeds it every file of its corpus, registered
# as the ctest test fuzz_replay.<name>, so every build replays the corpora
# (under ASan and UBSan in CI).

if(HARBORVALE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HARBORVALE_FUZZ needs clang with libFuzzer (scripts/fuzz installs clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only when __cpp_concepts is at least
  # 202002L, which clang 16 does not yet claim although it compiles our uses.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(NOT WIN32 AND NOT HARBORVALE_FUZZ AND HARBORVALE_TESTS AND NOT TARGET hv_fuzz_replay_main)
  add_library(hv_fuzz_replay_main STATIC ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz_replay/replay_main.cpp)
  target_link_libraries(hv_fuzz_replay_main PRIVATE hv_warnings)
endif()

# harborvale_fuzz_targets(DEPS <targets>...): the fuzz/*_fuzz.cpp of the
# current folder, linked with <targets>.
function(harborvale_fuzz_targets)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS _sources)
    get_filename_component(_target ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _name ${_target})
    if(HARBORVALE_FUZZ)
      add_executable(${_target} EXCLUDE_FROM_ALL ${src})
      target_link_libraries(${_target} PRIVATE ${ARG_DEPS} hv_warnings)
      target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    elseif(TARGET hv_fuzz_replay_main)
      add_executable(${_target}_replay ${src})
      target_link_libraries(${_target}_replay PRIVATE ${ARG_DEPS} hv_warnings hv_fuzz_replay_main)
      add_test(NAME fuzz_replay.${_name}
               COMMAND ${_target}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_name})
    endif()
  endforeach()
endfunction()
