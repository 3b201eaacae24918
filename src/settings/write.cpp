// Writing the settings record: the file text (declaration order, pretty, floats in
// their short single-precision form) and the JSON value (sorted, floats as their
// double). Both walk the one field list.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "settings/record.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

// ---- The file: a pretty writer with the layout of the settings file ----------------

class Pretty {
public:
    std::string take() { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Inside an object: the member's key, then its value.
    void key(std::string_view k) {
        // A key starts the line itself and sets the flag, so the value that follows does not start
        // another. It needs an open container, since `next_item` reads the innermost entry of
        // `first_`.
        next_item();
        quoted(k);
        out_ += ": ";
        after_key_ = true;
    }

    void string(std::string_view s) {
        item();
        quoted(s);
    }
    void boolean(bool b) { raw(b ? "true" : "false"); }
    void null() { raw("null"); }
    template <class N>
    void integer(N n) {
        raw(std::to_string(n));
    }
    void f32(float v);

private:
    void quoted(std::string_view s) {
        out_ += '"';
        // Text that is not valid UTF-8 is replaced by its lossy form, so the file stays valid
        // UTF-8; valid text is escaped without a copy.
        if (text::is_valid_utf8(s)) {
            escape(s);
        } else {
            escape(text::lossy_utf8(s));
        }
        out_ += '"';
    }
    void raw(std::string_view s) {
        item();
        out_ += s;
    }
    // A value starts: in an array it is a new element line; after a key it follows on
    // the key's line.
    void item() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // With no container open this is the outermost value, which gets neither line break nor
        // indent.
        if (!first_.empty()) next_item();
    }
    // The first item gets only a line break, later ones a comma before it. The indent is two
    // spaces per open container: the second member of an object nested in the outermost one
    // follows a comma, a line break and four spaces.
    void next_item() {
        out_ += first_.back() ? "\n" : ",\n";
        first_.back() = false;
        out_.append(2 * first_.size(), ' ');
    }
    void open(char c) {
        // Must run before the push: the bracket is an item of the parent, and the new entry counts
        // only for its children.
        item();
        out_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        // An empty container closes on its opening line, as `[]` or `{}`. Otherwise the entry is
        // popped before the indent is computed, which puts the bracket at the parent's depth.
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) {
            out_ += '\n';
            out_.append(2 * first_.size(), ' ');
        }
        out_ += c;
    }
    void escape(std::string_view s) {
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : s) {
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out_ += "\\u00";
                        out_ += hex[c >> 4];
                        out_ += hex[c & 15];
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
        }
    }

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

void Pretty::f32(float v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return null();
    raw(json::float_text(v));
}

void write(Pretty& p, bool v) {
    p.boolean(v);
}
void write(Pretty& p, const std::string& v) {
    p.string(v);
}
void write(Pretty& p, std::uint32_t v) {
    p.integer(v);
}
void write(Pretty& p, std::int32_t v) {
    p.integer(v);
}
void write(Pretty& p, float v) {
    p.f32(v);
}
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
void write(Pretty& p, E v) {
    p.string(enum_word(v));
}
template <class T>
void write(Pretty& p, const std::optional<T>& v) {
    if (!v) return p.null();
    write(p, *v);
}
void write(Pretty& p, const Choice& c) {
    p.begin_object();
    p.key("kind");
    p.string(choice_kind_word(c.kind));
    p.key("id");
    p.string(c.id);
    // Only a Region carries these four numbers; for other kinds the keys are left out, not written
    // as zero.
    if (c.kind == Choice::Kind::Region) {
        p.key("x");
        p.integer(c.x);
        p.key("y");
        p.integer(c.y);
        p.key("w");
        p.integer(c.w);
        p.key("h");
        p.integer(c.h);
    }
    p.end_object();
}
void write(Pretty& p, const Remembered& r) {
    p.begin_object();
    p.key("choice");
    write(p, r.choice);
    p.key("pid");
    p.integer(r.pid);
    p.end_object();
}
void write(Pretty& p, const CustomGame& g) {
    p.begin_object();
    p.key("name");
    p.string(g.name);
    p.key("executables");
    p.begin_array();
    for (const auto& e : g.executables) p.string(e);
    p.end_array();
    p.end_object();
}
// These key names must match the spec in `read_game_recording`. No field is required there, so a
// name changed on one side only would raise no missing-field error and the value would be lost on
// reading.
void write(Pretty& p, const GameRecording& g) {
    p.begin_object();
    p.key("name");
    p.string(g.name);
    p.key("fps");
    write(p, g.fps);
    p.key("quality");
    write(p, g.quality);
    p.key("max_resolution_height");
    write(p, g.max_resolution_height);
    p.end_object();
}
// `read_installed_wrapper` requires all four keys, so dropping or renaming one here makes a file
// with a wrapper in it fail to load.
void write(Pretty& p, const InstalledWrapper& w) {
    p.begin_object();
    p.key("executable");
    p.string(w.executable);
    p.key("game_dir");
    p.string(w.game_dir);
    p.key("display_name");
    p.string(w.display_name);
    p.key("installed_at");
    p.string(w.installed_at);
    p.end_object();
}
void write(Pretty& p, const AutoEventCfg& c) {
    p.begin_object();
    p.key("on");
    p.boolean(c.on);
    p.key("before");
    p.integer(c.before);
    p.key("after");
    p.integer(c.after);
    p.key("min");
    p.integer(c.min);
    p.end_object();
}
template <class T>
void write(Pretty& p, const std::vector<T>& list) {
    p.begin_array();
    for (const auto& v : list) write(p, v);
    p.end_array();
}
// Entries follow the map's own key order, so equal maps give equal text.
template <class T, class C>
void write(Pretty& p, const std::map<std::string, T, C>& map) {
    p.begin_object();
    for (const auto& [k, v] : map) {
        p.key(k);
        write(p, v);
    }
    p.end_object();
}

// ---- The value ---------------------------------------------------------------------

Json value(bool v) {
    return v;
}
Json value(const std::string& v) {
    return v;
}
Json value(std::uint32_t v) {
    return v;
}
Json value(std::int32_t v) {
    return v;
}
// Widening brings out the digits of the single-precision value: 0.1f becomes 0.10000000149011612
// here, while the file text goes through `json::float_text`.
Json value(float v) {
    return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr);
}
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
Json value(E v) {
    return std::string(enum_word(v));
}
Json value(const Remembered& r) {
    return remembered_to_value(r);
}
Json value(const CustomGame& g) {
    return Json{{"name", g.name}, {"executables", g.executables}};
}
// The overloads for plain types have to stay declared above this template. A call with a number or
// bool brings no namespace to search when the template is instantiated, so an overload declared
// further down would not be found.
template <class T>
Json value(const std::optional<T>& v) {
    return v ? value(*v) : Json(nullptr);
}
Json value(const GameRecording& g) {
    return Json{{"name", g.name},
                {"fps", value(g.fps)},
                {"quality", value(g.quality)},
                {"max_resolution_height", value(g.max_resolution_height)}};
}
Json value(const InstalledWrapper& w) {
    return Json{{"executable", w.executable},
                {"game_dir", w.game_dir},
                {"display_name", w.display_name},
                {"installed_at", w.installed_at}};
}
Json value(const AutoEventCfg& c) {
    return Json{{"on", c.on}, {"before", c.before}, {"after", c.after}, {"min", c.min}};
}
// Starting from an explicit array makes an empty list come out as an empty array.
template <class T>
Json value(const std::vector<T>& list) {
    Json a = Json::array();
    for (const auto& v : list) a.push_back(value(v));
    return a;
}
template <class T, class C>
Json value(const std::map<std::string, T, C>& map) {
    Json o = Json::object();
    for (const auto& [k, v] : map) o[k] = value(v);
    return o;
}

}  // namespace

// The member's name serves as the key and its type picks the `write` overload. `settings_spec`
// takes its keys from the same list, so the names written and the names read cannot drift apart.
std::string settings_file_text(const Settings& s) {
    Pretty p;
    p.begin_object();
#define VANTLE_SETTINGS_WRITE(type_, name_, def_, req_) \
    p.key(#name_);                                      \
    write(p, s.name_);
    VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_WRITE)
#undef VANTLE_SETTINGS_WRITE
    p.end_object();
    return p.take();
}

Result<json::Json> settings_to_value(const Settings& s) {
    // A std::exception thrown while the value is built, from a failed allocation for instance,
    // becomes an error result, which `emit_settings_changed` logs.
    try {
        Json o = Json::object();
#define VANTLE_SETTINGS_VALUE(type_, name_, def_, req_) o[#name_] = value(s.name_);
        VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_VALUE)
#undef VANTLE_SETTINGS_VALUE
        return o;
    } catch (const std::exception& e) {
        return Err(e.what());
    }
}

}  // namespace vantle
