# Writes OUTPUT: a C++ source that carries the brand mark INPUT (a PNG) as a byte
# array behind `editing::brand_png_bytes()`. Run by the build (cmake -P) when it changes.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(body "// Made by cmake/embed_brand.cmake from assets/brand.png; do not edit.\n")
string(APPEND body "#include \"editing/export_layers.h\"\n\nnamespace vantle::editing {\n\nnamespace {\n")
string(APPEND body "const unsigned char k_brand_png[] = {${bytes}};\n}  // namespace\n\n")
string(APPEND body "std::string_view brand_png_bytes() {\n    return {reinterpret_cast<const char*>(k_brand_png), sizeof k_brand_png};\n}\n\n}  // namespace vantle::editing\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
