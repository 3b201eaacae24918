/*
 * Converts capture targets to and from JSON and gives two settings enums their JSON words. Writing
 * goes through choice_to_value, which remembered_to_value nests. Reading goes through read_choice,
 * which first finds the tag and sets the other members aside as parsed values, then has
 * read_variant_members decode them; choice_from_value and read_remembered both rely on it. The
 * word list and the member specs are tied to the numbering of Choice::Kind, so they must change
 * together with it.
 */
#include "core/settings_enums.h"

#include <utility>

namespace vantle {

using json::Json;
using json::JsonIn;

json::Json quality_to_json(Quality q) {
    return Json(std::string(enum_word(q)));
}
json::Json overlay_corner_to_json(Corner c) {
    return Json(std::string(enum_word(c)));
}

Choice Choice::monitor(std::string id) {
    Choice c;
    c.kind = Kind::Monitor;
    c.id = std::move(id);
    return c;
}

Choice Choice::window(std::string id) {
    Choice c;
    c.kind = Kind::Window;
    c.id = std::move(id);
    return c;
}

Choice Choice::region(std::string id, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                      std::uint32_t h) {
    Choice c;
    c.kind = Kind::Region;
    c.id = std::move(id);
    c.x = x;
    c.y = y;
    c.w = w;
    c.h = h;
    return c;
}

// Coordinates left on a monitor or window choice do not count, which matches choice_to_value: it
// leaves them out for those kinds.
bool operator==(const Choice& a, const Choice& b) {
    if (a.kind != b.kind || a.id != b.id) return false;
    if (a.kind != Choice::Kind::Region) return true;
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

namespace {

// A word's position is its Kind number. read_kind casts the index back to a Kind and
// choice_kind_word indexes by it, so reordering the list alone would swap the meanings.
const std::vector<std::string_view>& kind_words() {
    static const std::vector<std::string_view> w = {"monitor", "window", "region"};
    return w;
}

// The order of a spec's fields fixes the index that read_variant_members receives: id is 0, then
// x, y, w and h are 1 to 4.
const json::RecordSpec& variant_spec(Choice::Kind k) {
    static const json::RecordSpec monitor{"variant Choice::Monitor", {{"id", true}}, false};
    static const json::RecordSpec window{"variant Choice::Window", {{"id", true}}, false};
    static const json::RecordSpec region{
        "variant Choice::Region",
        {{"id", true}, {"x", true}, {"y", true}, {"w", true}, {"h", true}},
        false};
    switch (k) {
        case Choice::Kind::Window:
            return window;
        case Choice::Kind::Region:
            return region;
        case Choice::Kind::Monitor:
            break;
    }
    return monitor;
}

// The tag word: a JSON string only (the one-member object form is not taken here).
Result<Choice::Kind> read_kind(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    if (p != JsonIn::Peek::String) return in.invalid_type("variant identifier");
    VANTLE_ASSIGN_OR_RETURN(std::string word, in.read_string("variant identifier"));
    const auto& words = kind_words();
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return static_cast<Choice::Kind>(i);
    return in.error("unknown variant `" + word + "`, expected " + json::one_of(words));
}

// Reads the variant's own members from what was set aside (an object or an array).
Result<Choice> read_variant_members(Choice::Kind kind, const Json& members) {
    Choice c;
    c.kind = kind;
    auto in = json::value_reader(members);
    auto st = json::read_record(
        *in, variant_spec(kind),
        [&](std::size_t idx, JsonIn& r) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(c.id, json::read_string(r));
                return Ok();
            }
            // Only a region has fields past index 0, as the other two specs list id alone. Index
            // 3, for example, stores into w.
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t v, json::read_u32(r));
            (idx == 1 ? c.x : idx == 2 ? c.y : idx == 3 ? c.w : c.h) = v;
            return Ok();
        },
        nullptr);
    if (!st.ok()) return std::move(st).take_error();
    return c;
}

bool is_variant_member(Choice::Kind kind, std::string_view key) {
    for (const auto& f : variant_spec(kind).fields)
        if (f.key == key) return true;
    return false;
}

}  // namespace

// The kind's number indexes the list directly, so k must be one of the declared kinds.
std::string_view choice_kind_word(Choice::Kind k) {
    return kind_words()[static_cast<std::size_t>(k)];
}

json::Json choice_to_value(const Choice& c) {
    Json j = Json::object();
    j["kind"] = std::string(choice_kind_word(c.kind));
    j["id"] = c.id;
    if (c.kind == Choice::Kind::Region) {
        j["x"] = c.x;
        j["y"] = c.y;
        j["w"] = c.w;
        j["h"] = c.h;
    }
    return j;
}

json::Json remembered_to_value(const Remembered& r) {
    Json j = Json::object();
    j["choice"] = choice_to_value(r.choice);
    j["pid"] = r.pid;
    return j;
}

Result<Choice> read_choice(JsonIn& in) {
    static constexpr std::string_view kExpected = "internally tagged enum Choice";
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    if (p == JsonIn::Peek::Object) {
        VANTLE_TRY(in.begin_object(kExpected));
        // Stays empty until the tag is read, which lets one variable reveal both a repeated tag
        // and a missing one.
        std::optional<Choice::Kind> kind;
        // The other members are kept, in order, until the tag is known.
        std::vector<std::pair<std::string, Json>> rest;
        for (;;) {
            VANTLE_ASSIGN_OR_RETURN(std::optional<std::string> key, in.next_key());
            if (!key) break;
            if (*key == "kind") {
                if (kind) {
                    // The repeated value is passed over first; if that fails, its own error is
                    // returned instead of the duplicate one.
                    VANTLE_TRY(in.skip_value());
                    return in.error("duplicate field `kind`");
                }
                VANTLE_ASSIGN_OR_RETURN(kind, read_kind(in));
                continue;
            }
            VANTLE_ASSIGN_OR_RETURN(Json v, json::read_any(in));
            rest.emplace_back(std::move(*key), std::move(v));
        }
        if (!kind) return in.error("missing field `kind`");
        Json members = Json::object();
        for (auto& [key, value] : rest) {
            // Members foreign to the variant are dropped before the duplicate check. A window with
            // two x members is therefore accepted, while one with two id members fails.
            if (!is_variant_member(*kind, key)) continue;
            if (members.contains(key)) return in.error("duplicate field `" + key + "`");
            members[key] = std::move(value);
        }
        auto c = read_variant_members(*kind, members);
        // The inner reader only saw the set-aside members, so its error is raised again through
        // the caller's reader.
        if (!c.ok()) return in.error(c.error());
        return c;
    }
    if (p == JsonIn::Peek::Array) {
        VANTLE_TRY(in.begin_array(kExpected));
        VANTLE_ASSIGN_OR_RETURN(bool any, in.next_element());
        if (!any) return in.error("missing field `kind`");
        VANTLE_ASSIGN_OR_RETURN(Choice::Kind kind, read_kind(in));
        // The tag is already consumed, so the remaining elements line up with the spec:
        // ["region","a",1,2,3,4] leaves ["a",1,2,3,4], with id at index 0 and h at 4.
        Json members = Json::array();
        for (;;) {
            VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
            if (!more) break;
            VANTLE_ASSIGN_OR_RETURN(Json v, json::read_any(in));
            members.push_back(std::move(v));
        }
        auto c = read_variant_members(kind, members);
        if (!c.ok()) return in.error(c.error());
        return c;
    }
    return in.invalid_type(kExpected);
}

Result<Choice> choice_from_value(const json::Json& value) {
    auto in = json::value_reader(value);
    return read_choice(*in);
}

Result<std::optional<Remembered>> read_remembered(JsonIn& in) {
    static const json::RecordSpec spec{"Remembered", {{"choice", true}, {"pid", false}}, false};
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    // Null is a successful read with no target, so callers must tell an empty optional apart from
    // an error.
    if (p == JsonIn::Peek::Null) {
        VANTLE_TRY(in.read_null("null"));
        return std::optional<Remembered>();
    }
    // Starts from defaults, so pid stays 0 when the record supplies none.
    Remembered r;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(r.choice, read_choice(e));
            } else {
                VANTLE_ASSIGN_OR_RETURN(r.pid, json::read_u32(e));
            }
            return Ok();
        },
        nullptr));
    return std::optional<Remembered>(std::move(r));
}

}  // namespace vantle
