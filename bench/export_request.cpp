// The largest `export_trimmed_clip` request the daemon takes (captions carrying
// 25,165,824 Base64 characters, the most it accepts) read as the command thread reads
// it: the line parsed, then `parse_export_request` (every caption decoded and its
// picture header checked). Beside it, in the same run, the least any reader must do:
// the same JSON parse plus a plain table-driven Base64 decode of every caption (the two
// take turns at going first).
// The row's time is the daemon's read; "peer_ms" is the peer's mean and "ratio" the two.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "editing/export_request.h"
#include "json/reader.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantle::json::Json;

// The command channel's nesting limit.
constexpr int kLineDepth = 128;

std::uint32_t crc32_of(const std::string& bytes, std::size_t from, std::size_t to) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t at = out.size();
    out += type;
    out += data;
    put_be32(out, crc32_of(out, at, out.size()));
}

// A PNG of exactly `total` bytes with a `width` x `height` header: signature, IHDR, one
// private chunk of random (incompressible, like picture data) bytes, IEND. Only its
// header is ever looked at by the reader.
std::string png_of_size(std::size_t total, std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    put_chunk(png, "IHDR", ihdr);
    const std::size_t filler = total - png.size() - 12 - 12;
    std::string data(filler, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    put_chunk(png, "fiLl", data);
    put_chunk(png, "IEND", "");
    return png;
}

struct LargestRequest {
    std::string line;
    std::size_t captions = 0;
    std::size_t base64_chars = 0;
};

// 92 captions of the largest picture (204,800 bytes = 273,068 Base64 characters) and one
// of 32,676 bytes (43,568 characters): 25,165,824 characters in all.
const LargestRequest& largest_request() {
    static const LargestRequest r = [] {
        LargestRequest out;
        std::mt19937 rng(28);
        std::vector<std::size_t> sizes(92, vantle::editing::kMaxCaptionPng);
        sizes.push_back(32'676);
        out.line =
            R"({"cmd":"export_trimmed_clip","id":1,"source_path":"/home/user/Videos/vantle/Apex 2026-12-14 17-00-00.mp4",)"
            R"("start_seconds":2.0,"end_seconds":28.0,"captions":{"height_pct":8,"items":[)";
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string b64 = vantle::text::base64_encode(png_of_size(sizes[i], 1600, 120, rng));
            out.base64_chars += b64.size();
            if (i > 0) out.line += ',';
            out.line += R"({"end":)" + std::to_string(i + 1) + R"(.0,"png_base64":")" + b64 + R"(","start":)" +
                        std::to_string(i) + ".25}";
        }
        out.line += "]}}";
        out.captions = sizes.size();
        return out;
    }();
    return r;
}

// Plain standard Base64 (with padding) into a new string per caption.
std::string plain_base64_decode(const std::string& in) {
    static const std::array<std::int8_t, 256> value = [] {
        std::array<std::int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return v;
    }();
    std::string out;
    out.reserve(in.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        const std::int8_t v = value[static_cast<unsigned char>(ch)];
        if (v < 0) break;  // '=' padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

void BM_ReadLargestExportRequest(benchmark::State& state) {
    const LargestRequest& req = largest_request();
    if (req.base64_chars != vantle::editing::kMaxCaptionsBase64Total) {
        state.SkipWithError("the request does not carry the largest caption text");
        return;
    }
    // The command thread's read: the line parsed, then the request read from it.
    auto daemon_read = [&]() -> const char* {
        auto parsed = vantle::json::parse_json(req.line, kLineDepth);
        if (!parsed.ok()) return "the line did not parse";
        auto read = vantle::editing::parse_export_request(*parsed);
        if (!read.ok()) return "the request was refused";
        if (!read->edits.captions || read->edits.captions->lines.size() != req.captions)
            return "the captions were not all read";
        benchmark::DoNotOptimize(read);
        return nullptr;
    };
    auto plain_read = [&]() -> const char* {
        auto parsed = vantle::json::parse_json(req.line, kLineDepth);
        if (!parsed.ok()) return "the line did not parse";
        std::vector<std::string> pictures;
        for (const Json& item : (*parsed)["captions"]["items"])
            pictures.push_back(plain_base64_decode(item["png_base64"].get_ref<const std::string&>()));
        benchmark::DoNotOptimize(pictures);
        return nullptr;
    };
    // The two take turns at going first: whichever comes first meets the allocator with
    // the other's 25 MB just given back, or not.
    double ours = 0, peer = 0;
    bool daemon_first = true;
    for (auto _ : state) {
        double t_ours = 0, t_peer = 0;
        const char* failed = nullptr;
        for (int turn = 0; turn < 2 && failed == nullptr; ++turn) {
            const bool daemon_turn = (turn == 0) == daemon_first;
            const auto t0 = Clock::now();
            failed = daemon_turn ? daemon_read() : plain_read();
            (daemon_turn ? t_ours : t_peer) = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        if (failed != nullptr) {
            state.SkipWithError(failed);
            return;
        }
        state.SetIterationTime(t_ours);
        ours += t_ours;
        peer += t_peer;
        daemon_first = !daemon_first;
    }
    state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0.0;
    state.counters["line_mb"] = static_cast<double>(req.line.size()) / 1e6;
}

BENCHMARK(BM_ReadLargestExportRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
