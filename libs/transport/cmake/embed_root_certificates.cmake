# Turns a PEM bundle of root certificates into a C++ source, so the program
# carries its own trust anchors instead of reading the system's store at run time.
# Usage: cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P embed_root_certificates.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "root certificate bundle ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace harborvale::transport {
namespace {
const unsigned char kBundle[] = {
${bytes}0x00};
}  // namespace

std::string_view builtin_root_certificates() {
  return {reinterpret_cast<const char*>(kBundle), sizeof(kBundle) - 1};
}

}  // namespace harborvale::transport
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
