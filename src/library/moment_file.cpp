/*
 * Turns a moment record into `MomentFile` and back, and writes finished text beside its clip. Text
 * and parsed values both go through `read_moment_record`, so one set of rules holds for either
 * input. The two writers list the members by hand, so a new field needs a place in the record
 * spec, in the switch and in both writers.
 */
#include "library/moment_file.h"

#include "library/clip_paths.h"
#include "util/atomic_file.h"

namespace vantle {

using json::JsonIn;

// `idx` is the key's position in the spec list, so the case numbers must stay in step with that
// list. The ninth key, position 8, is handled by `default`. An optional key that is absent leaves
// the struct's default, such as `v` = 1.
Result<MomentFile> read_moment_record(JsonIn& in) {
    static const json::RecordSpec spec{"MomentFile",
                                       {{"v", false},
                                        {"source", true},
                                        {"sources", false},
                                        {"score", true},
                                        {"at_ms", true},
                                        {"session", false},
                                        {"reasons", false},
                                        {"reviewed", false},
                                        {"vod_offset_ms", false}},
                                       false};
    MomentFile m;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(m.v, json::read_u32(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(m.source, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(m.sources, json::read_string_list(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(m.score, json::read_u32(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(m.at_ms, json::read_u64(e)); break; }
                case 5: {
                    // A null session reads as none and then becomes the empty string, the same
                    // value a missing key leaves.
                    VANTLE_ASSIGN_OR_RETURN(auto session, json::read_optional(e, &json::read_string));
                    m.session = std::move(session).value_or(std::string());
                    break;
                }
                case 6: { VANTLE_ASSIGN_OR_RETURN(m.reasons, json::read_string_list(e)); break; }
                case 7: { VANTLE_ASSIGN_OR_RETURN(m.reviewed, json::read_bool(e)); break; }
                default: {
                    VANTLE_ASSIGN_OR_RETURN(m.vod_offset_ms, json::read_optional(e, &json::read_u64));
                    break;
                }
            }
            return Ok();
        },
        nullptr));
    return m;
}

Result<MomentFile> parse_moment_text(std::string_view text) {
    return json::from_text(text, &read_moment_record);
}

Result<MomentFile> parse_moment_value(const json::Json& value) {
    return json::from_value(value, &read_moment_record);
}

json::Json moment_json(const MomentFile& m) {
    json::Json j = json::Json::object();
    j["v"] = m.v;
    j["source"] = m.source;
    j["sources"] = m.sources;
    j["score"] = m.score;
    j["at_ms"] = m.at_ms;
    j["session"] = m.session;
    j["reasons"] = m.reasons;
    j["reviewed"] = m.reviewed;
    // An unset offset leaves the key out, so a reader can tell it from a real offset of 0.
    if (m.vod_offset_ms) j["vod_offset_ms"] = *m.vod_offset_ms;
    return j;
}

// Repeats the members of `moment_json` on an ordered object, where the order of the assignments is
// the order of the keys in the file.
std::string moment_file_text(const MomentFile& m) {
    json::OrderedJson j = json::OrderedJson::object();
    j["v"] = m.v;
    j["source"] = m.source;
    j["sources"] = m.sources;
    j["score"] = m.score;
    j["at_ms"] = m.at_ms;
    j["session"] = m.session;
    j["reasons"] = m.reasons;
    j["reviewed"] = m.reviewed;
    if (m.vod_offset_ms) j["vod_offset_ms"] = *m.vod_offset_ms;
    return json::dump_pretty(j);
}

Status write_moment_sidecar(const std::filesystem::path& clip, std::string_view bytes) {
    // A unique temporary name (not a fixed `<stem>.moment.json.tmp`), so two writers
    // of the same clip never write into one temporary file.
    return write_file_atomic(sidecar_path(clip, "moment.json"), bytes);
}

}  // namespace vantle
