/*
 * Reads, checks, writes and removes the JSON record kept beside a shared clip. A read passes from
 * size-limited bytes through a UTF-8 test and the record parser to host checks on the URLs, and
 * gives nothing if one of them fails; a bad Discord webhook is merely dropped. The host checks
 * rest on one strict extractor that rejects doubtful URLs instead of repairing them. Writing
 * doesn't repeat these checks, so a record with a foreign host can be written but won't be read
 * back.
 */
#include "library/share_sidecar.h"

#include <array>
#include <cstdlib>

#include <unistd.h>

#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/fd_io.h"
#include "web/test_hook.h"

namespace vantle {

using json::JsonIn;

namespace {

// The host of an https URL written in full ("https://host[:port]/..."), ASCII
// lower-cased; none when the text is not such a URL or the host is not a domain name.
// Anything a URL parser would have to repair (blanks, control characters, a missing
// "//", percent signs or other characters outside a domain name) makes it none.
std::optional<std::string> https_host(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size() || !text::iequals_ascii(url.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    // The authority ends at the first of these characters. The backslash is among them because URL
    // parsers treat it as a slash in https URLs, so the host found here would otherwise differ
    // from the one contacted.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == '[') return std::nullopt;  // IPv6 literal
    // A port may hold digits only, and it is dropped from the result, so the callers' host
    // comparisons ignore it.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    std::string host = text::ascii_lower(authority);
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return std::nullopt;
    }
    // A last label that is a number makes the host an IPv4 address.
    std::string_view h = host;
    // The trailing dot is set aside for the number test only. The returned host keeps it, so
    // "name.example." does not equal "name.example" in the callers' comparisons.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const std::size_t dot = h.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
    bool numeric = !last.empty();
    for (char c : last)
        if (c < '0' || c > '9') numeric = false;
    if (numeric || (last.size() >= 2 && last[0] == '0' && last[1] == 'x')) return std::nullopt;
    return host;
}

}  // namespace

// The whole host must match; a subdomain of the service is not accepted.
bool is_service_url(std::string_view url) {
    const auto host = https_host(url);
    return host && (*host == web::service_host() || *host == web::former_service_host());
}

// Accepts the service hosts and their "cdn." subdomains first, then one storage rule: the exact
// host from the environment when that is set, or else the general endpoint suffix.
bool is_allowed_media_url(std::string_view url) {
    const auto host = https_host(url);
    if (!host) return false;
    for (const std::string& base : {web::service_host(), web::former_service_host()})
        if (*host == base || *host == "cdn." + base) return true;
    const char* env = std::getenv("VANTLE_R2_ACCOUNT_HOST");
    const bool usable = env && *env && text::is_valid_utf8(env);
    // A usable variable replaces the suffix rule instead of adding to it, so other hosts with that
    // suffix are then refused. A value of blanks alone trims to nothing and refuses storage hosts
    // altogether, while an unset or empty variable falls through to the suffix.
    if (usable) {
        const std::string account = text::ascii_lower(text::trim(env));
        if (!account.empty()) return *host == account;
        return false;
    }
    // The length test comes first because the subtraction would wrap for a host shorter than the
    // suffix, and `substr` would throw.
    return host->size() >= kR2EndpointSuffix.size() &&
           std::string_view(*host).substr(host->size() - kR2EndpointSuffix.size()) == kR2EndpointSuffix;
}

bool is_discord_webhook_url(std::string_view url) {
    if (url.size() > 256) return false;
    static constexpr std::array<std::string_view, 4> kPrefixes = {
        "https://discord.com/api/webhooks/", "https://discordapp.com/api/webhooks/",
        "https://canary.discord.com/api/webhooks/", "https://ptb.discord.com/api/webhooks/"};
    for (auto p : kPrefixes)
        if (url.substr(0, p.size()) == p) return true;
    return false;
}

// Makes text from a sidecar fit for one log line: invalid UTF-8 is repaired, long text is
// shortened and control characters, line breaks among them, are taken out.
std::string log_safe_text(std::string_view input) {
    const std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
    const bool cut = valid.size() > 80;
    // This is a view, so `valid` has to outlive it until `strip_controls` has built its own
    // string.
    const std::string_view looked = cut ? text::take_chars(valid, 80) : std::string_view(valid);
    std::string out = text::strip_controls(looked);
    if (cut) out += "\u2026";
    return out;
}

namespace {

Result<GuestShare> read_guest(JsonIn& in) {
    static const json::RecordSpec spec{
        "GuestShare", {{"expires_at", true}, {"claim_token", true}, {"keep_url", true}}, false};
    GuestShare g;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // `idx` is the field's position in `spec`, so the order of names there and this choice
            // must change together.
            std::string* slot = idx == 0 ? &g.expires_at : idx == 1 ? &g.claim_token : &g.keep_url;
            VANTLE_ASSIGN_OR_RETURN(*slot, json::read_string(e));
            return Ok();
        },
        nullptr));
    return g;
}

}  // namespace

Result<ShareSidecar> read_share_record(JsonIn& in) {
    static const json::RecordSpec spec{"ShareSidecar",
                                       {{"share_id", true},
                                        {"share_url", true},
                                        {"video_url", true},
                                        {"visibility", true},
                                        {"uploaded_at", true},
                                        {"discord_webhook_url", false},
                                        {"discord_message_id", false},
                                        {"game_id", false},
                                        {"game_vendor", false},
                                        {"guest", false}},
                                       false};
    ShareSidecar s;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // The case numbers are positions in `spec`; reordering the list without them would put
            // values into the wrong members. `guest` is index 9 and is taken by the default, so a
            // field added to the list needs a case of its own.
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(s.share_id, json::read_string(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(s.share_url, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(s.video_url, json::read_string(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(s.visibility, json::read_string(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(s.uploaded_at, json::read_string(e)); break; }
                case 5: {
                    VANTLE_ASSIGN_OR_RETURN(s.discord_webhook_url, json::read_optional(e, &json::read_string));
                    break;
                }
                case 6: {
                    VANTLE_ASSIGN_OR_RETURN(s.discord_message_id, json::read_optional(e, &json::read_string));
                    break;
                }
                case 7: { VANTLE_ASSIGN_OR_RETURN(s.game_id, json::read_optional(e, &json::read_u64)); break; }
                case 8: {
                    VANTLE_ASSIGN_OR_RETURN(s.game_vendor, json::read_optional(e, &json::read_string));
                    break;
                }
                default: { VANTLE_ASSIGN_OR_RETURN(s.guest, json::read_optional(e, &read_guest)); break; }
            }
            return Ok();
        },
        nullptr));
    return s;
}

// Checks the form of the record only; the URL hosts are tested in `share_sidecar_read`.
Result<ShareSidecar> parse_share_text(std::string_view text) {
    return json::from_text(text, &read_share_record);
}

// A missing, oversized, malformed or non-UTF-8 sidecar gives none without a message, and so looks
// like a clip that was never shared. Only a record that parses but names an unexpected host is
// reported, through `warn` or, without one, to standard error.
std::optional<ShareSidecar> share_sidecar_read(const std::filesystem::path& clip,
                                               const std::function<void(std::string_view)>& warn) {
    auto say = [&](const std::string& line) {
        if (warn) {
            warn(line);
            return;
        }
        write_stderr_line(line);
    };
    // At most 1 MiB is accepted, which bounds the memory a damaged or foreign file can take.
    auto bytes = read_small_file(sidecar_path(clip, "share.json"), 1024 * 1024);
    if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto rec = parse_share_text(*bytes);
    if (!rec.ok()) return std::nullopt;
    ShareSidecar s = std::move(rec).value();
    if (!is_service_url(s.share_url)) {
        say("[vantle/share] rejecting sidecar with unexpected share_url host: " + log_safe_text(s.share_url));
        return std::nullopt;
    }
    if (!is_allowed_media_url(s.video_url)) {
        say("[vantle/share] rejecting sidecar with unexpected video_url host: " + log_safe_text(s.video_url));
        return std::nullopt;
    }
    // Unlike the two messages above, this one leaves the URL out of the log.
    if (s.guest && !is_service_url(s.guest->keep_url)) {
        say("[vantle/share] rejecting guest sidecar with unexpected keep_url host");
        return std::nullopt;
    }
    // A bad webhook doesn't void the share. The message id goes with it, since it is of no use
    // without the webhook it was posted through.
    if (s.discord_webhook_url && !is_discord_webhook_url(*s.discord_webhook_url)) {
        s.discord_webhook_url.reset();
        s.discord_message_id.reset();
    }
    return s;
}

json::OrderedJson share_record_json(const ShareSidecar& s) {
    json::OrderedJson o;
    o["share_id"] = s.share_id;
    o["share_url"] = s.share_url;
    o["video_url"] = s.video_url;
    o["visibility"] = s.visibility;
    o["uploaded_at"] = s.uploaded_at;
    // Unset optional members are left out entirely instead of being written as null. The names
    // must stay the same as those in the `read_share_record` list, or a saved record would not
    // read back.
    if (s.discord_webhook_url) o["discord_webhook_url"] = *s.discord_webhook_url;
    if (s.discord_message_id) o["discord_message_id"] = *s.discord_message_id;
    if (s.game_id) o["game_id"] = *s.game_id;
    if (s.game_vendor) o["game_vendor"] = *s.game_vendor;
    if (s.guest) {
        json::OrderedJson g;
        g["expires_at"] = s.guest->expires_at;
        g["claim_token"] = s.guest->claim_token;
        g["keep_url"] = s.guest->keep_url;
        o["guest"] = std::move(g);
    }
    return o;
}

// The record can hold a claim token and a webhook URL, and either lets its holder act on the share
// or post to the channel, hence the secret-file writer.
Status share_sidecar_write(const std::filesystem::path& clip, const ShareSidecar& record) {
    return write_secret_file_atomic(sidecar_path(clip, "share.json"), json::dump_pretty(share_record_json(record)));
}

// The result of the unlink is dropped: a clip without a sidecar is already in the wanted state,
// and other failures are not reported to the caller.
void share_sidecar_remove(const std::filesystem::path& clip) {
    (void)::unlink(sidecar_path(clip, "share.json").c_str());
}

}  // namespace vantle
