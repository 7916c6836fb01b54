# Settings for the Windows cross build (mingw-w64): one statically linked
# client.exe, header-only libraries taken from the Linux packages through a
# narrow include folder, and no tests, benchmarks or server.

# Windows 10 API level; no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# No DLLs beside the program: the C++ runtime, libgcc and winpthread go in.
add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)

# The header-only libraries come from Debian's packages under /usr/include, but
# /usr/include itself must not reach the cross compiler: its C library headers
# would shadow mingw's. A folder of links to just their subfolders does.
set(_system_headers ${CMAKE_BINARY_DIR}/system-headers)
file(MAKE_DIRECTORY ${_system_headers})
foreach(dir boost fmt nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_system_headers}/${dir} SYMBOLIC)
endforeach()

add_library(hv_system_headers INTERFACE)
target_include_directories(hv_system_headers SYSTEM INTERFACE ${_system_headers})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE hv_system_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE hv_system_headers)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_link_libraries(tomlplusplus::tomlplusplus INTERFACE hv_system_headers)
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE hv_system_headers ws2_32 mswsock)
set(Boost_FOUND TRUE)
set(fmt_FOUND TRUE)
set(nlohmann_json_FOUND TRUE)
set(tomlplusplus_FOUND TRUE)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(HARBORVALE_BENCHMARKS OFF CACHE BOOL "" FORCE)

# client.exe and the test programs side by side at the top of the build folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
