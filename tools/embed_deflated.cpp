// Build-time tool: raw-deflates a data file and writes a C++ source that carries the
// compressed bytes and the sizes before and after, for the daemon to inflate on first use.
//
//   embed_deflated <input> <output.cpp> <header> <namespace> <name>
//
// The source defines `<name>_deflated()` (the compressed bytes) and `<name>_inflated_size`
// (the input's length), both declared in <header>.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: embed_deflated <input> <output.cpp> <header> <namespace> <name>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "embed_deflated: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        std::fprintf(stderr, "embed_deflated: deflate failed\n");
        return 1;
    }
    out.resize(z.total_out);
    deflateEnd(&z);

    std::ostringstream src;
    src << "// Made by tools/embed_deflated from " << argv[1] << "; do not edit.\n";
    src << "#include \"" << argv[3] << "\"\n\nnamespace " << argv[4] << " {\n\nnamespace {\n";
    src << "const unsigned char kBytes[] = {";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 20 == 0) src << "\n   ";
        src << ' ' << static_cast<unsigned>(out[i]) << ',';
    }
    src << "\n};\n}  // namespace\n\n";
    src << "std::string_view " << argv[5] << "_deflated() {\n"
        << "    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n}\n\n";
    src << "const std::size_t " << argv[5] << "_inflated_size = " << data.size() << ";\n\n";
    src << "}  // namespace " << argv[4] << "\n";

    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary);
        o << src.str();
        if (!o) return 1;
    }
    return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
