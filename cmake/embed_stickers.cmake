# Writes OUTPUT: a C++ source that carries the built-in sticker pictures NAMES (names
# separated by commas; files DIR/<name>.png) as byte arrays, behind `editing::builtin_sticker_picture(name)`.
# Run by the build (cmake -P) whenever a picture changes.
string(REPLACE "," ";" NAMES "${NAMES}")
set(body "// Made by cmake/embed_stickers.cmake from assets/stickers; do not edit.\n")
string(APPEND body "#include \"editing/builtin_sticker_data.h\"\n\nnamespace vantle::editing {\n\nnamespace {\n")
set(lookup "")
foreach(name ${NAMES})
  file(READ "${DIR}/${name}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND body "const unsigned char k_${id}[] = {${bytes}};\n")
  string(APPEND lookup "    if (name == \"${name}\") return {reinterpret_cast<const char*>(k_${id}), sizeof k_${id}};\n")
endforeach()
string(APPEND body "\n}  // namespace\n\nstd::string_view builtin_sticker_picture(std::string_view name) {\n${lookup}    return {};\n}\n\n}  // namespace vantle::editing\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
