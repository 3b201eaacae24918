/*
 * Converts an auto-clip record to JSON text and back. Writing builds an ordered value tree;
 * reading streams the text through nested readers, from the file's record to its event list to
 * each event. The readers' field lists and the writer's assignments name the same members in the
 * same order, so a change to one needs the other.
 */
#include "library/auto_file.h"

#include "library/clip_paths.h"
#include "util/atomic_file.h"

namespace vantle {

using json::JsonIn;

namespace {

Result<AutoEventRec> read_event(JsonIn& in) {
    // A key's position here is the `idx` the lambda gets, and also the element order when the
    // record comes as an array. With all fields required there is nothing to default, hence the
    // null on_missing.
    static const json::RecordSpec spec{
        "AutoEventRec", {{"kind", true}, {"label", true}, {"at_ms", true}}, false};
    AutoEventRec r;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(r.kind, json::read_string(e));
            } else if (idx == 1) {
                VANTLE_ASSIGN_OR_RETURN(r.label, json::read_string(e));
            } else {
                VANTLE_ASSIGN_OR_RETURN(r.at_ms, json::read_u64(e));
            }
            return Ok();
        },
        nullptr));
    return r;
}

Result<std::vector<AutoEventRec>> read_events(JsonIn& in) {
    std::vector<AutoEventRec> out;
    VANTLE_TRY(in.begin_array("a sequence"));
    for (;;) {
        // This call consumes the commas and the closing bracket, so read_event must take exactly
        // one whole element per turn.
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        if (!more) break;
        VANTLE_ASSIGN_OR_RETURN(AutoEventRec r, read_event(in));
        out.push_back(std::move(r));
    }
    return out;
}

Result<AutoFile> read_auto_record(JsonIn& in) {
    static const json::RecordSpec spec{"AutoFile",
                                       {{"v", true},
                                        {"game", true},
                                        {"event", true},
                                        {"label", true},
                                        {"labels", true},
                                        {"events", true},
                                        {"at_ms", true}},
                                       false};
    AutoFile f;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                // Any u32 passes as `v`; no version is refused here.
                case 0: { VANTLE_ASSIGN_OR_RETURN(f.v, json::read_u32(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(f.game, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(f.event, json::read_string(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(f.label, json::read_string(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(f.labels, json::read_string_list(e)); break; }
                case 5: { VANTLE_ASSIGN_OR_RETURN(f.events, read_events(e)); break; }
                // Stands for index 6, `at_ms`. A field added to the spec needs its own case, or
                // its value would be read into `at_ms`.
                default: { VANTLE_ASSIGN_OR_RETURN(f.at_ms, json::read_u64(e)); break; }
            }
            return Ok();
        },
        nullptr));
    return f;
}

}  // namespace

std::string auto_file_text(const AutoFile& f) {
    // Made an array up front, so a record without events is written as `[]` and not as null, which
    // read_events would refuse.
    json::OrderedJson events = json::OrderedJson::array();
    for (const auto& e : f.events) {
        json::OrderedJson rec = json::OrderedJson::object();
        rec["kind"] = e.kind;
        rec["label"] = e.label;
        rec["at_ms"] = e.at_ms;
        events.push_back(std::move(rec));
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["v"] = f.v;
    j["game"] = f.game;
    j["event"] = f.event;
    j["label"] = f.label;
    j["labels"] = f.labels;
    j["events"] = std::move(events);
    j["at_ms"] = f.at_ms;
    return json::dump_pretty(j);
}

Result<AutoFile> parse_auto_text(std::string_view text) {
    // Anything but white space after the record is an error too.
    return json::from_text(text, &read_auto_record);
}

std::optional<AutoFile> read_auto_file(const std::filesystem::path& clip) {
    auto bytes = read_small_file(sidecar_path(clip, "auto.json"), 4 * 1024 * 1024);
    if (!bytes.ok()) return std::nullopt;
    auto f = parse_auto_text(*bytes);
    if (!f.ok()) return std::nullopt;
    return std::move(f).value();
}

}  // namespace vantle
