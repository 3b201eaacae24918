/*
 * Turns input samples into the sidecar's JSON document and back, and edits that document when a
 * clip is exported. Building and parsing share one numbering, so a key number maps to the same
 * mask bit both ways. A retime reads the file, parses its samples, cuts them to the range,
 * rescales them, then rebuilds or removes the file. The two marking functions set flags instead.
 * Whatever is written goes through one helper that replaces the file, and no state is kept between
 * calls.
 */
#include "input_overlay/sidecar.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/writer.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::input_overlay {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Sidecars hold one sample per change of state; this bounds what is read back.
constexpr std::size_t kSidecarMax = 64 * 1024 * 1024;

// A sample with a time but no held key and centred axes counts as no input, so a range of such
// samples is treated as empty.
bool has_input(const InputSample& s) {
    if (s.mask[0] != 0 || s.mask[1] != 0) return true;
    for (auto a : s.axes)
        if (a != 0) return true;
    return false;
}

// Neither the removal nor the write reports its result to the caller, in line with sidecar
// failures being non-fatal.
void replace_file(const fs::path& path, const Json& doc) {
    std::error_code ec;
    fs::remove(path, ec);
    (void)write_file_atomic(path, json::dump(doc), 0644);
}

}  // namespace

// Key numbers run on across the two mask words: number 70 is bit 6 of word 1 (70 / 64 = 1, 70 % 64
// = 6).
Json inputs_sidecar_build(const std::vector<InputSample>& samples) {
    Json keys = Json::array();
    for (const auto& s : samples) {
        Json k = Json::array();
        for (int n = 0; n < 112; ++n)
            if ((s.mask[static_cast<std::size_t>(n / 64)] >> (n % 64)) & 1) k.push_back(n);
        Json item{{"k", std::move(k)}, {"t", s.t}};
        // Centred axes are left out to keep the file small; the parser starts from zeroed axes, so
        // a missing "a" reads back the same.
        bool any_axis = false;
        for (auto a : s.axes) any_axis = any_axis || a != 0;
        if (any_axis) {
            Json a = Json::array();
            for (auto v : s.axes) a.push_back(static_cast<int>(v));
            item["a"] = std::move(a);
        }
        keys.push_back(std::move(item));
    }
    return Json{{"keys", std::move(keys)}, {"v", 2}};
}

std::optional<InputSample> inputs_sidecar_parse_sample(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto t = element.find("t");
    const auto k = element.find("k");
    if (t == element.end() || k == element.end() || !k->is_array()) return std::nullopt;
    const auto when = json::whole_number(*t);
    if (!when || *when < 0) return std::nullopt;
    InputSample s;
    s.t = *when;
    for (const auto& key : *k) {
        const auto n = json::whole_number(key);
        if (!n || *n < 0 || *n >= 112) continue;
        s.mask[static_cast<std::size_t>(*n / 64)] |= std::uint64_t{1} << (*n % 64);
    }
    if (const auto a = element.find("a"); a != element.end() && a->is_array()) {
        for (std::size_t i = 0; i < kAxisCount && i < a->size(); ++i) {
            const auto v = json::whole_number((*a)[i]);
            if (!v) continue;
            // Clamped while still 64 bits wide: 300 becomes 100, where narrowing first would have
            // wrapped it to 44.
            s.axes[i] = static_cast<std::int8_t>(std::clamp<std::int64_t>(*v, -100, 100));
        }
    }
    return s;
}

void inputs_sidecar_retime(const fs::path& path, std::uint64_t start_ms, std::uint64_t length_ms, double speed) {
    auto text = read_small_file(path, kSidecarMax);
    // A missing, unreadable or too large file is left as it is; the removal below is for text that
    // was read but does not parse.
    if (!text.ok()) return;
    auto doc = json::parse_json(*text);
    if (!doc.ok()) {
        write_stderr_line("[vantle/input-overlay] unreadable sidecar, dropping: " + path.string());
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    std::vector<InputSample> samples;
    // A document that parses but is not an object gives no samples and no flags, so it ends in the
    // removal further down.
    if (doc->is_object()) {
        if (const auto keys = doc->find("keys"); keys != doc->end() && keys->is_array())
            for (const auto& e : *keys)
                if (auto s = inputs_sidecar_parse_sample(e)) samples.push_back(*s);
    }
    // The range rule works with signed times, so a start beyond the signed range is held at its
    // maximum instead of turning negative.
    const std::int64_t start =
        start_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                  : static_cast<std::int64_t>(start_ms);
    std::vector<InputSample> kept = samples_in_range(samples, start, length_ms);
    // The cut comes first because the range is in source time. At speed 2 a kept sample at 3000 ms
    // moves to 1500; a zero, negative or non-finite speed leaves the times alone.
    const bool rescale = std::isfinite(speed) && speed > 0 && std::fabs(speed - 1.0) > 0.001;
    if (rescale)
        for (auto& s : kept)
            if (s.t > 0) s.t = std::llround(static_cast<double>(s.t) / speed);

    auto flag = [&](const char* key) {
        if (!doc->is_object()) return false;
        const auto it = doc->find(key);
        return it != doc->end() && it->is_boolean() && it->get<bool>();
    };
    const bool burned = flag("burned_in");
    const bool watermark = flag("watermark_burned_in");
    bool any_input = false;
    for (const auto& s : kept) any_input = any_input || has_input(s);

    // Built afresh, so fields other than the samples and the two flags are not carried over. A
    // flag alone is reason enough to keep a file with no samples.
    Json out;
    if (any_input)
        out = inputs_sidecar_build(kept);
    else if (burned || watermark)
        out = Json{{"keys", Json::array()}, {"v", 2}};
    else {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    if (burned) out["burned_in"] = true;
    if (watermark) out["watermark_burned_in"] = true;
    replace_file(path, out);
}

// Replaces the whole document, including an earlier watermark flag, so a copy that needs both
// marks must get this one first.
void inputs_sidecar_mark_burned_in(const fs::path& path) {
    replace_file(path, Json{{"burned_in", true}, {"keys", Json::array()}, {"v", 2}});
}

void inputs_sidecar_mark_watermark_burned_in(const fs::path& path) {
    Json doc{{"keys", Json::array()}, {"v", 2}};
    if (auto text = read_small_file(path, kSidecarMax); text.ok())
        if (auto parsed = json::parse_json(*text); parsed.ok() && parsed->is_object()) doc = std::move(*parsed);
    doc["watermark_burned_in"] = true;
    replace_file(path, doc);
}

}  // namespace vantle::input_overlay
