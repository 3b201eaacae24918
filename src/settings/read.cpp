// Reading the settings record. One reader serves the file text and the values of
// `save_settings`: the JSON reader's two sources differ only in positions and in the
// few messages only one of them can give.
#include <type_traits>
#include <utility>

#include "settings/record.h"
#include "settings/readers.h"

namespace vantle {

using json::JsonIn;

namespace {

// Elements are kept in the order read, duplicates included. An error from the opening bracket, the
// step to the next element or the element itself returns at once, and the part read so far is
// dropped.
template <class T, class Fn>
Result<std::vector<T>> read_list(JsonIn& in, Fn&& element) {
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<T> out;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        if (!more) break;
        VANTLE_ASSIGN_OR_RETURN(T v, element(in));
        out.push_back(std::move(v));
    }
    return out;
}

// Keys are taken over unchanged; a key repeated in the text replaces the earlier entry.
template <class Map, class Fn>
Result<Map> read_map(JsonIn& in, Fn&& element) {
    VANTLE_TRY(in.begin_object("a map"));
    Map out;
    for (;;) {
        // An absent key marks the end of the object; an empty text is still a key like any other.
        // `element` has to consume exactly one value, or the next key would be looked for in the
        // wrong place.
        VANTLE_ASSIGN_OR_RETURN(std::optional<std::string> key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(auto v, element(in));
        out.insert_or_assign(std::move(*key), std::move(v));
    }
    return out;
}

// The index handed to the callback is the place in the spec's field list, here 0 for `name` and 1
// for `executables`, so the list and the branches must change together.
Result<CustomGame> read_custom_game(JsonIn& in) {
    static const json::RecordSpec spec{
        "CustomGame", {{"name", true}, {"executables", true}}, false};
    CustomGame g;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(g.name, json::read_string(e));
            } else {
                VANTLE_ASSIGN_OR_RETURN(g.executables, json::read_string_list(e));
            }
            return Ok();
        },
        nullptr));
    return g;
}

// No field is marked required, so an empty object gives a GameRecording as constructed. The last
// case is `default`: a field added to the spec without its own case would be read into
// `max_resolution_height`.
Result<GameRecording> read_game_recording(JsonIn& in) {
    static const json::RecordSpec spec{
        "GameRecording",
        {{"name", false}, {"fps", false}, {"quality", false}, {"max_resolution_height", false}},
        false};
    GameRecording g;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: {
                    VANTLE_ASSIGN_OR_RETURN(g.name, json::read_string(e));
                    return Ok();
                }
                case 1: {
                    VANTLE_ASSIGN_OR_RETURN(g.fps, json::read_optional(e, &json::read_u32));
                    return Ok();
                }
                case 2: {
                    // The strict word reader is used here, so an unknown quality in one game's
                    // entry fails the whole settings read.
                    VANTLE_ASSIGN_OR_RETURN(g.quality,
                                            json::read_optional(e, &read_settings_word<Quality>));
                    return Ok();
                }
                default: {
                    VANTLE_ASSIGN_OR_RETURN(g.max_resolution_height,
                                            json::read_optional(e, &json::read_u32));
                    return Ok();
                }
            }
        },
        nullptr));
    return g;
}

Result<InstalledWrapper> read_installed_wrapper(JsonIn& in) {
    static const json::RecordSpec spec{
        "InstalledWrapper",
        {{"executable", true}, {"game_dir", true}, {"display_name", true}, {"installed_at", true}},
        false};
    InstalledWrapper w;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // All four members are texts, so one read serves them and only the target changes:
            // index 2 picks `display_name`, and whatever lies past it falls to `installed_at`.
            std::string* slot = idx == 0   ? &w.executable
                                : idx == 1 ? &w.game_dir
                                : idx == 2 ? &w.display_name
                                           : &w.installed_at;
            VANTLE_ASSIGN_OR_RETURN(*slot, json::read_string(e));
            return Ok();
        },
        nullptr));
    return w;
}

// `min` alone may be absent and then keeps the value AutoEventCfg is built with.
Result<AutoEventCfg> read_auto_event_cfg(JsonIn& in) {
    static const json::RecordSpec spec{
        "AutoEventCfg", {{"on", true}, {"before", true}, {"after", true}, {"min", false}}, false};
    AutoEventCfg c;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(c.on, json::read_bool(e));
                return Ok();
            }
            std::uint32_t* slot = idx == 1 ? &c.before : idx == 2 ? &c.after : &c.min;
            VANTLE_ASSIGN_OR_RETURN(*slot, json::read_u32(e));
            return Ok();
        },
        nullptr));
    return c;
}

// One reader per field type; the field list picks the overload by the member's type.
Status read_into(JsonIn& in, bool& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_bool(in));
    return Ok();
}
Status read_into(JsonIn& in, std::string& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_string(in));
    return Ok();
}
Status read_into(JsonIn& in, std::uint32_t& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_u32(in));
    return Ok();
}
Status read_into(JsonIn& in, std::int32_t& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_i32(in));
    return Ok();
}
Status read_into(JsonIn& in, float& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_f32(in));
    return Ok();
}
Status read_into(JsonIn& in, OptU32& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_optional(in, &json::read_u32));
    return Ok();
}
Status read_into(JsonIn& in, OptString& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_optional(in, &json::read_string));
    return Ok();
}
Status read_into(JsonIn& in, OptRemembered& out) {
    VANTLE_ASSIGN_OR_RETURN(out, read_remembered(in));
    return Ok();
}
Status read_into(JsonIn& in, StringList& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_string_list(in));
    return Ok();
}
Status read_into(JsonIn& in, CustomGameList& out) {
    VANTLE_ASSIGN_OR_RETURN(out, read_custom_games(in));
    return Ok();
}
Status read_into(JsonIn& in, GameRecordingMap& out) {
    VANTLE_ASSIGN_OR_RETURN(out, read_game_recordings(in));
    return Ok();
}
Status read_into(JsonIn& in, WrapperList& out) {
    VANTLE_ASSIGN_OR_RETURN(out, read_installed_wrappers(in));
    return Ok();
}
Status read_into(JsonIn& in, AutoEventMap& out) {
    VANTLE_ASSIGN_OR_RETURN(out, read_auto_clip_events(in));
    return Ok();
}
// Being no template, this overload wins over the enum template below. Without it a chime preset
// would go through the strict word reader, and an unknown word would fail the record instead of
// giving the default.
Status read_into(JsonIn& in, ChimePreset& out) {
    VANTLE_ASSIGN_OR_RETURN(out, parse_chime_preset(in));
    return Ok();
}
// Catches the enum members that have no overload of their own. A field type that is neither
// covered above nor an enum stops the build at the assertion.
template <class E>
Status read_into(JsonIn& in, E& out) {
    static_assert(std::is_enum_v<E>);
    VANTLE_ASSIGN_OR_RETURN(out, read_settings_word<E>(in));
    return Ok();
}

// Expands to one case per entry of the field list, and the member's type picks the `read_into`
// overload, so a new field needs code here only if its type is new. The final return is reached
// only for an index without a case and consumes nothing from the reader.
Status read_settings_field(Settings& s, std::size_t index, JsonIn& in) {
    switch (static_cast<SettingsField>(index)) {
#define VANTLE_SETTINGS_READ(type_, name_, def_, req_) \
    case SettingsField::name_:                         \
        return read_into(in, s.name_);
        VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_READ)
#undef VANTLE_SETTINGS_READ
    }
    return Ok();
}

const json::RecordSpec& settings_spec() {
    // Built once, on the first call. Entries are pushed in the order of the field list, and
    // `read_settings_field` casts the position straight to SettingsField, so the enum must number
    // the fields in that same order.
    static const json::RecordSpec spec = [] {
        json::RecordSpec s;
        s.name = "Settings";
        s.deny_unknown = false;
#define VANTLE_SETTINGS_SPEC(type_, name_, def_, req_) s.fields.push_back({#name_, req_});
        VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_SPEC)
#undef VANTLE_SETTINGS_SPEC
        return s;
    }();
    return spec;
}

// The key table bucketed by length, so a key is compared only with keys of its length.
struct KeyTable {
    std::vector<std::vector<std::size_t>> by_length;
    KeyTable() {
        for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
            const std::size_t n = kSettingsKeys[i].size();
            // Bucket n exists only once the table has n + 1 entries: `settings_version`, 16 bytes
            // long, needs at least 17. Shorter lengths that no key has stay as empty buckets.
            if (by_length.size() <= n) by_length.resize(n + 1);
            by_length[n].push_back(i);
        }
    }
};

// Arrays and objects may nest 127 levels; the 128th fails.
constexpr int kSettingsMaxDepth = 127;

}  // namespace

Result<ChimePreset> parse_chime_preset(JsonIn& in) {
    // Peeking chooses the branch without consuming anything, so null still has to be read away
    // before the default is returned; otherwise the reader would still stand on it when the next
    // key is due.
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    if (p == JsonIn::Peek::Null) {
        VANTLE_TRY(in.read_null("a string"));
        return ChimePreset::Default;
    }
    if (p != JsonIn::Peek::String) return in.invalid_type("a string");
    VANTLE_ASSIGN_OR_RETURN(std::string word, in.read_string("a string"));
    // The fallback keeps an unknown preset name from costing the user the entire record, since an
    // error from one field ends the read.
    return enum_from_word<ChimePreset>(word).value_or(ChimePreset::Default);
}

Result<CustomGameList> read_custom_games(JsonIn& in) {
    return read_list<CustomGame>(in, read_custom_game);
}
Result<GameRecordingMap> read_game_recordings(JsonIn& in) {
    return read_map<GameRecordingMap>(in, read_game_recording);
}
Result<AutoEventMap> read_auto_clip_events(JsonIn& in) {
    return read_map<AutoEventMap>(in, read_auto_event_cfg);
}
Result<WrapperList> read_installed_wrappers(JsonIn& in) {
    return read_list<InstalledWrapper>(in, read_installed_wrapper);
}

std::size_t settings_match_key(std::string_view key) {
    static const KeyTable table;
    // A key longer than the longest known one has no bucket, and indexing without this test would
    // run past the table. An empty key goes to bucket 0 and finds no match there.
    if (key.size() >= table.by_length.size()) return kSettingsFieldCount;
    for (std::size_t i : table.by_length[key.size()])
        if (kSettingsKeys[i] == key) return i;
    return kSettingsFieldCount;
}

Result<Settings> read_settings(JsonIn& in) {
    Settings s;
    // The second callback runs for absent fields and sets a missing `settings_version` to 0,
    // whatever value the record was built with.
    VANTLE_TRY(json::read_record(
        in, settings_spec(),
        [&](std::size_t idx, JsonIn& e) { return read_settings_field(s, idx, e); },
        [&](std::size_t idx) {
            // Every other absent field keeps the default it was built with.
            if (idx == static_cast<std::size_t>(SettingsField::settings_version))
                s.settings_version = 0;
        }));
    return s;
}

Result<Settings> settings_from_json_text(std::string_view text) {
    auto in = json::text_reader(text, kSettingsMaxDepth);
    VANTLE_ASSIGN_OR_RETURN(Settings s, read_settings(*in));
    // Runs only after the record is complete; an error here still discards it.
    VANTLE_TRY(in->finish());
    return s;
}

// A parsed value is already whole, so there is no `finish()` step, and no nesting limit is passed.
Result<Settings> settings_from_value(const json::Json& value) {
    auto in = json::value_reader(value);
    return read_settings(*in);
}

}  // namespace vantle
