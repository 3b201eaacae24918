/*
 * Asks the service host for its release manifest and turns it into the reply shown to the user.
 * update_check fetches and parses the text; decide_update then works from the manifest, a seed and
 * the manual flag alone, without network access. The version comparison also serves the search for
 * staged payloads. An eligible release ends up either available or held back, never both, and
 * can_install keeps its default of false throughout.
 */
#include "updates/update_check.h"

#include <charconv>

#include "core/folders.h"
#include "core/log.h"
#include "game_fixes/rollout_seed.h"
#include "util/text.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle::updates {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(15);
// 1 MiB, the body limit set on the manifest request.
constexpr std::size_t kManifestMax = 1 << 20;

Result<ManifestPlatform> read_platform(json::JsonIn& in) {
    // The callback's index is the position in this list (0 signature, 1 url), so the order here
    // and the choice below must change together.
    static const json::RecordSpec spec{"Platform", {{"signature", true}, {"url", true}}, false};
    ManifestPlatform p;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& f) -> Status {
            VANTLE_ASSIGN_OR_RETURN((i == 0 ? p.signature : p.url), json::read_string(f));
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return p;
}

Result<std::map<std::string, ManifestPlatform>> read_platforms(json::JsonIn& in) {
    VANTLE_TRY(in.begin_object("a map"));
    std::map<std::string, ManifestPlatform> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(auto key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(auto p, read_platform(in));
        // A platform key that appears twice keeps its last entry.
        out[*key] = std::move(p);
    }
    return out;
}

// An unsigned 8-bit number or null.
Result<std::optional<std::uint8_t>> read_rollout(json::JsonIn& in) {
    // Looks at the kind without consuming it, so that null can be read as "no value";
    // decide_update then treats the release as not staged.
    VANTLE_ASSIGN_OR_RETURN(auto kind, in.peek());
    if (kind == json::JsonIn::Peek::Null) {
        VANTLE_TRY(in.read_null("u8"));
        return std::optional<std::uint8_t>();
    }
    VANTLE_ASSIGN_OR_RETURN(auto n, in.read_number("u8"));
    // Fractions, negative numbers and anything above 255 are refused with the value in the
    // message: 300 gives "invalid value: integer `300`, expected u8". After this test the cast
    // below loses nothing.
    if (n.kind != json::Number::Kind::Unsigned || n.u > 255) {
        const std::string what = n.kind == json::Number::Kind::Unsigned ? "integer `" + std::to_string(n.u) + "`"
                                 : n.kind == json::Number::Kind::Signed ? "integer `" + std::to_string(n.i) + "`"
                                                                        : "floating point `" + json::dump(json::Json(n.f)) + "`";
        return in.error("invalid value: " + what + ", expected u8");
    }
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n.u));
}

Result<Manifest> read_manifest(json::JsonIn& in) {
    // The branches below go by position in this list, and the last one takes every index above 3,
    // so a new field needs its own branch.
    static const json::RecordSpec spec{
        "Manifest", {{"version", true}, {"notes"}, {"pub_date"}, {"platforms"}, {"rollout"}}, false};
    Manifest m;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& f) -> Status {
            if (i == 0) {
                VANTLE_ASSIGN_OR_RETURN(m.version, json::read_string(f));
            } else if (i == 1) {
                VANTLE_ASSIGN_OR_RETURN(m.notes, json::read_string(f));
            } else if (i == 2) {
                VANTLE_ASSIGN_OR_RETURN(m.pub_date, json::read_optional<std::string>(f, &json::read_string));
            } else if (i == 3) {
                VANTLE_ASSIGN_OR_RETURN(m.platforms, read_platforms(f));
            } else {
                VANTLE_ASSIGN_OR_RETURN(m.rollout, read_rollout(f));
            }
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return m;
}

bool url_on_service_host(std::string_view url) {
    for (const std::string& host : {web::service_host(), web::former_service_host()}) {
        const std::string prefix = "https://" + host + "/";
        if (url.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) { return json::from_text<Manifest>(text, &read_manifest); }

json::Json update_check_json(const UpdateCheckReply& r) {
    json::Json j = json::Json::object();
    j["available"] = r.available;
    j["can_install"] = r.can_install;
    j["current"] = r.current;
    j["held_back"] = r.held_back;
    j["latest"] = r.latest;
    j["notes"] = r.notes;
    // Without a date the key is still written, as null, so the reply has the same keys in every
    // case.
    j["pub_date"] = r.pub_date ? json::Json(*r.pub_date) : json::Json(nullptr);
    j["url"] = r.url;
    return j;
}

std::string download_page() { return "https://" + web::service_host() + "/download"; }

std::vector<std::uint64_t> version_parts(std::string_view version) {
    // "1.4.0-beta.2" is read as 1, 4, 0; the suffix plays no part in any comparison.
    if (auto cut = version.find_first_of("-+"); cut != std::string_view::npos) version = version.substr(0, cut);
    std::vector<std::uint64_t> parts;
    for (std::string_view piece : text::split(version, '.')) {
        piece = text::trim(piece);
        std::uint64_t n = 0;
        const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            // A run of digits too large for 64 bits counts 0, like a piece that is not a number:
            // "1.x.3" gives 1, 0, 3.
            if (ec != std::errc() || end != piece.data() + piece.size()) n = 0;
        }
        parts.push_back(n);
    }
    if (parts.empty()) parts.push_back(0);
    return parts;
}

// Compares number by number from the left, and the first difference decides, so 1.10 is newer than
// 1.9. Missing parts count 0, which makes "1.2" and "1.2.0" equal, and equal versions are not
// newer.
bool version_is_newer(std::string_view candidate, std::string_view base) {
    const auto a = version_parts(candidate), b = version_parts(base);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// The hash puts each install in one of 100 buckets, 0 to 99; a rollout of 25 admits buckets 0 to
// 24. Seed and version fix the bucket, so raising the percentage only adds installs, while the
// next version deals the buckets anew.
bool in_rollout(std::uint64_t seed, std::string_view version, std::uint8_t rollout) {
    return game_fixes::seeded_fnv1a(seed, "update-" + std::string(version)) % 100 < rollout;
}

UpdateCheckReply decide_update(const Manifest& m, std::uint64_t seed, bool manual) {
    UpdateCheckReply r;
    // These fields are filled before the decision, so the reply names the latest release and the
    // download page even when nothing is on offer.
    r.current = PROGRAM_VERSION;
    r.latest = m.version;
    r.notes = m.notes;
    r.pub_date = m.pub_date;
    r.url = download_page();
    auto entry = m.platforms.find(kUpdatePlatformKey);
    // The entry is tested first because the later conditions read through it. The signature only
    // has to be present here; its content is not examined.
    const bool eligible = entry != m.platforms.end() && url_on_service_host(entry->second.url) &&
                          !text::trim(entry->second.signature).empty() &&
                          version_is_newer(m.version, PROGRAM_VERSION);
    if (!eligible) return r;
    // Only 1 to 99 counts as staged. No value, 0, or 100 and above leaves the release open to
    // every eligible install, as does a manual check.
    const bool staged = m.rollout && *m.rollout >= 1 && *m.rollout <= 99 && !manual;
    const bool in = !staged || in_rollout(seed, m.version, *m.rollout);
    // Being left out implies a staged rollout, so the rollout has a value to print here.
    if (!in)
        write_log_line("updater: " + m.version + " is out to " + std::to_string(*m.rollout) +
                       "% of installs and this one is not among them yet");
    r.available = in;
    r.held_back = !in;
    return r;
}

Result<UpdateCheckReply> update_check(bool beta, bool manual) {
    if (test_recorder_root()) return Err("A test recorder does not look for updates.");
    auto client = web::make_http_client({.total_timeout = kCheckTimeout});
    if (!client) return Err("http client: libcurl could not be started");
    web::HttpRequest req;
    req.url = web::service_origin() + "/downloads/latest.json";
    req.max_body = kManifestMax;
    req.read_error_body = false;
    if (beta) req.headers.push_back({"X-Vantle-Channel", "beta"});
    auto res = client->send(req);
    if (!res.ok()) {
        const auto& e = res.error();
        // A failure while sending is passed on as it is; one at a later stage is reported as a bad
        // manifest.
        if (e.stage == web::HttpError::Stage::Send) return Err(e.text);
        return Err("bad manifest: " + e.text);
    }
    if (!res.response().success())
        return Err("update check failed: HTTP " + web::status_text(res.response().status));
    auto manifest = parse_manifest(res.response().body);
    if (!manifest.ok()) return Err("bad manifest: " + manifest.error());
    // The seed is read only when a rollout can hold this install back.
    const bool needs_seed = manifest->rollout && *manifest->rollout >= 1 && *manifest->rollout <= 99 && !manual;
    return decide_update(*manifest, needs_seed ? game_fixes::rollout_seed() : 0, manual);
}

}  // namespace vantle::updates
