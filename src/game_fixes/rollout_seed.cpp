/*
 * Supplies the number that places this install in staged rollouts, and the hash that combines it
 * with a name. `rollout_seed` runs `load_rollout_seed` once and keeps the result, so the answer
 * stays stable within a run even when the file could not be written. Both public hashes are built
 * on `fnv_step`.
 */
#include "game_fixes/rollout_seed.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/folders.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/random.h"
#include "util/text.h"

namespace vantle::game_fixes {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running state, so chained calls hash the same as one call over the joined bytes.
std::uint64_t fnv_step(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

std::optional<std::uint64_t> parse_seed(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a final 5 gives exactly
        // the 64-bit maximum and passes, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return fnv_step(kFnvOffset, bytes); }

std::uint64_t seeded_fnv1a(std::uint64_t seed, std::string_view text) {
    char le[8];
    // Shifts fix the byte order, so the hash does not depend on the machine's.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((seed >> (8 * i)) & 0xff);
    return fnv_step(fnv_step(kFnvOffset, std::string_view(le, 8)), text);
}

std::uint64_t load_rollout_seed(const std::optional<std::filesystem::path>& config_dir) {
    if (!config_dir) return random_u64();
    const auto file = *config_dir / "rollout-seed";
    if (auto bytes = read_small_file(file, 4096); bytes.ok()) {
        // Invalid UTF-8 becomes empty text, which `parse_seed` refuses, so the file is replaced
        // below.
        const std::string valid = text::is_valid_utf8(*bytes) ? *bytes : std::string();
        if (auto seed = parse_seed(text::trim(valid))) return *seed;
    }
    const std::uint64_t seed = random_u64();
    // Replaced in place of being created: the folder is not made here.
    std::error_code ec;
    if (std::filesystem::is_directory(*config_dir, ec)) (void)write_file_atomic(file, std::to_string(seed));
    return seed;
}

std::uint64_t rollout_seed() {
    // Initialisation of a local static runs once, and threads calling meanwhile wait for it.
    static const std::uint64_t seed = [] {
        auto dir = config_dir_path();
        return load_rollout_seed(dir.ok() ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
    }();
    return seed;
}

}  // namespace vantle::game_fixes
