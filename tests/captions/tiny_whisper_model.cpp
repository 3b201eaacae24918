/*
 * Writes a complete speech model file from start to end: magic number, sizes, mel filters,
 * vocabulary, then named tensors filled with seeded random numbers. The file has no index, so the
 * order of the calls is the file format, and a value too many or too few shifts everything the
 * engine reads after it. ModelWriter owns the stream and the generator, so the same seed gives the
 * same weights as long as the tensors are written in the same order.
 */
#include "captions/tiny_whisper_model.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vantle::testing {

namespace {

constexpr int kState = 16;
constexpr int kAudioCtx = 1500;  // fixed by the engine: 30 s of 10 ms frames, halved
constexpr int kTextCtx = 448;
constexpr int kVocab = 51865;  // a multilingual model's
// Fewer words than kVocab: the file spells out these 50,257, and the engine makes up names for the
// remaining token ids itself.
constexpr int kFileVocab = 50257;
constexpr int kMels = 80;

// IEEE half precision, round to nearest (the weights stay far from the edges).
std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    // Moves the exponent from the single-precision bias 127 to the half-precision bias 15. For 1.0
    // the stored 127 becomes 15, which gives 0x3C00.
    const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    // Values below 2^-14 become a zero with the same sign; subnormal halves are not produced.
    if (exp <= 0) return static_cast<std::uint16_t>(sign);
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
    // Bit 12 is the highest of the 13 dropped bits, so it decides the rounding. A carry out of the
    // mantissa runs into the exponent, which is the right neighbour: 0x3FFF, just below 2, becomes
    // 0x4000, exactly 2.
    if (mant & 0x1000u) ++h;
    return static_cast<std::uint16_t>(h);
}

// Numbers are written in the machine's own byte order, which has to be little-endian for the
// engine to read them.
class ModelWriter {
public:
    ModelWriter(const std::filesystem::path& path, std::uint32_t seed) : out_(path, std::ios::binary), rng_(seed) {}
    void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
    // A normal value by Box-Muller over the 32-bit Mersenne twister (the same on every
    // standard library, unlike std::normal_distribution).
    float gauss(float sigma) {
        // Adding 1 to the draw keeps u1 above 0, where the logarithm would be infinite, and
        // dividing by 2^32 + 1 keeps it below 1. The two draws are separate statements, so their
        // order is fixed.
        const double u1 = (static_cast<double>(rng_()) + 1.0) / 4294967297.0;
        const double u2 = static_cast<double>(rng_()) / 4294967296.0;
        return static_cast<float>(sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    }
    void tensor(const std::string& name, const std::vector<int>& ne) {
        // Weights with two or more dimensions are stored as halves, while biases, one-dimensional
        // norm weights and positional embeddings stay 32-bit floats. The type written into the
        // header below has to agree with the width of the data, or the engine loses its place.
        const bool half = name.ends_with("weight") && ne.size() > 1 && name.find("positional") == std::string::npos;
        long n = 1;
        for (int d : ne) n *= d;
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        for (int d : ne) i32(d);
        bytes(name);
        for (long i = 0; i < n; ++i) {
            const float v = gauss(2.0f);
            if (half) {
                const std::uint16_t h = to_half(v);
                out_.write(reinterpret_cast<const char*>(&h), 2);
            } else {
                f32(v);
            }
        }
    }
    // One transformer layer. The decoder's layer has a second attention set, which looks at the
    // encoder's output, hence cross. The key projection has no bias in this model family, so none
    // is written.
    void block(const std::string& prefix, bool cross) {
        const int s = kState;
        tensor(prefix + "mlp_ln.weight", {s});
        tensor(prefix + "mlp_ln.bias", {s});
        tensor(prefix + "mlp.0.weight", {s, 4 * s});
        tensor(prefix + "mlp.0.bias", {4 * s});
        tensor(prefix + "mlp.2.weight", {4 * s, s});
        tensor(prefix + "mlp.2.bias", {s});
        std::vector<std::string> kinds = {"attn"};
        if (cross) kinds.push_back("cross_attn");
        for (const auto& a : kinds) {
            tensor(prefix + a + "_ln.weight", {s});
            tensor(prefix + a + "_ln.bias", {s});
            tensor(prefix + a + ".query.weight", {s, s});
            tensor(prefix + a + ".query.bias", {s});
            tensor(prefix + a + ".key.weight", {s, s});
            tensor(prefix + a + ".value.weight", {s, s});
            tensor(prefix + a + ".value.bias", {s});
            tensor(prefix + a + ".out.weight", {s, s});
            tensor(prefix + a + ".out.bias", {s});
        }
    }
    std::uint64_t size() { return static_cast<std::uint64_t>(out_.tellp()); }

private:
    std::ofstream out_;
    std::mt19937 rng_;
};

}  // namespace

std::uint64_t write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed) {
    ModelWriter w(path, seed);
    w.i32(0x67676d6c);  // "ggml"
    // The order is vocabulary, audio context, width, heads and layers, then text context, width,
    // heads and layers, then mel bands and the weight type, where 1 means half precision. It has
    // to agree with the tensor shapes below.
    for (int v : {kVocab, kAudioCtx, kState, 1, 1, kTextCtx, kState, 1, 1, kMels, 1}) w.i32(v);
    w.i32(kMels);
    w.i32(201);
    // A flat filter bank of 80 × 201 = 16,080 equal values; its content does not matter here, but
    // its size does.
    for (int i = 0; i < kMels * 201; ++i) w.f32(0.01f);
    // The engine looks up " ", " -" and " '" by text; the rest are word pieces.
    const std::vector<std::string> pieces = {" ", " hel", "lo", " world", ",", ".", " the", " game", "s", " win",
                                             " nan", " (", "laughs", ")"};
    w.i32(kFileVocab);
    for (int i = 0; i < kFileVocab; ++i) {
        // The 14 pieces repeat through the whole vocabulary: entry 14 is " " again, entry 15 "
        // hel".
        const std::string& p = pieces[static_cast<std::size_t>(i) % pieces.size()];
        w.i32(static_cast<std::int32_t>(p.size()));
        w.bytes(p);
    }
    w.tensor("encoder.positional_embedding", {kState, kAudioCtx});
    w.tensor("encoder.conv1.weight", {3, kMels, kState});
    w.tensor("encoder.conv1.bias", {1, kState});
    w.tensor("encoder.conv2.weight", {3, kState, kState});
    w.tensor("encoder.conv2.bias", {1, kState});
    w.tensor("encoder.ln_post.weight", {kState});
    w.tensor("encoder.ln_post.bias", {kState});
    w.block("encoder.blocks.0.", false);
    w.tensor("decoder.positional_embedding", {kState, kTextCtx});
    // By far the largest tensor: 16 × 51,865 halves make about 1.66 MB of the file.
    w.tensor("decoder.token_embedding.weight", {kState, kVocab});
    w.tensor("decoder.ln.weight", {kState});
    w.tensor("decoder.ln.bias", {kState});
    w.block("decoder.blocks.0.", true);
    return w.size();
}

}  // namespace vantle::testing
