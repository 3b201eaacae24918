// The scenario reader and the control requests of the simulated machine.
#include <cmath>
#include <set>

#include "platform/sim/world.h"
#include "platform/sim/input.h"
#include "platform/sim/audio.h"
#include "platform/sim/camera.h"
#include "platform/sim/faces.h"
#include "platform/sim/gpu.h"

namespace vantle::platform::sim {

namespace {

using json::Json;

// Rejects the first key that is not in `keys`, so a misspelled setting fails loudly instead of
// being passed over. It looks at names alone; the values are checked later, when the caller reads
// each key that is present.
Status check_scenario_keys(const Json& v, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return Err(std::string(what) + ": expected an object");
    for (const auto& [k, _] : v.items()) {
        bool known = false;
        for (auto key : keys) known = known || key == k;
        if (!known) return Err(std::string(what) + ": unknown key `" + k + "`");
    }
    return Ok();
}

// Accepts whole and fractional JSON numbers alike and does no range check, so a caller that needs
// limits has to apply them itself.
Result<double> number(const Json& v, std::string_view what) {
    if (!v.is_number()) return Err(std::string(what) + ": expected a number");
    return v.get<double>();
}

Result<bool> boolean(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return Err(std::string(what) + ": expected true or false");
    return v.get<bool>();
}

Result<std::uint32_t> u32(const Json& v, std::string_view what) {
    // The parser stores 7 as unsigned, while a value built in code from an int may be signed, so
    // both kinds are accepted as long as the value is not negative. A fractional number such as
    // 3.0 is stored as floating point and is refused.
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    // `!whole` is tested first, so the unsigned read happens just for values known to be whole and
    // not negative. For example, -1 stops at `whole`, 4294967295 passes and 4294967296 fails the
    // upper limit.
    if (!whole || v.get<std::uint64_t>() > 0xFFFFFFFFull)
        return Err(std::string(what) + ": expected a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::string> text(const Json& v, std::string_view what) {
    if (!v.is_string()) return Err(std::string(what) + ": expected a text");
    return v.get<std::string>();
}

Result<Rect> rect(const Json& v, std::string_view what) {
    // The size is checked before the elements are indexed, because indexing a const JSON array
    // past its end is undefined. Width and height are not checked for sign here.
    if (!v.is_array() || v.size() != 4)
        return Err(std::string(what) + ": expected [x, y, width, height]");
    double n[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number()) return Err(std::string(what) + ": expected [x, y, width, height]");
        n[i] = v[i].get<double>();
    }
    return Rect{n[0], n[1], n[2], n[3]};
}

// A pid, or "$self" / "$parent" for this process and the one that started it.
Result<std::uint32_t> pid_value(const Json& v, std::string_view what, const SystemInfo& sys) {
    // Strings are handled completely in this branch, so a pid written as text, such as "123", is
    // an error. Anything that is not a string goes to `u32`, which sets the range and refuses the
    // remaining types.
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (s == "$self") return sys.self_pid();
        if (s == "$parent") return sys.parent_pid();
        return Err(std::string(what) + ": expected a pid, \"$self\" or \"$parent\"");
    }
    return u32(v, what);
}

Result<std::optional<NSError>> error_of(const Json& v, std::string_view what) {
    // No `error` key means no error, and the result is an empty optional, which is still a
    // success. A `description` given without `error` is therefore not read at all.
    if (!v.contains("error")) return std::optional<NSError>{};
    const auto& e = v["error"];
    if (!e.is_number_integer()) return Err(std::string(what) + ".error: expected an error code");
    // The error starts with a general text, which stays unless `description` replaces it. With
    // {"error": -5} the code is -5 and the text is this default.
    NSError err{e.get<std::int64_t>(), "The operation couldn't be completed."};
    if (v.contains("description")) {
        VANTLE_ASSIGN_OR_RETURN(err.localized_description,
                                text(v["description"], std::string(what) + ".description"));
    }
    return std::optional<NSError>(err);
}

// Reads how a simulated call should answer: when, if ever, and with what error. `extra` names keys
// that the caller reads by itself from the same object, such as `hdr_only` for `start`; without it
// they would be refused as unknown.
Result<Answer> answer_of(const Json& v, std::string_view what,
                         std::initializer_list<std::string_view> extra = {}) {
    // The permitted keys are joined in a vector because `check_scenario_keys` takes a fixed
    // initializer list, which cannot be extended with `extra` at run time. The check below gives
    // the same error texts as that function.
    std::vector<std::string_view> keys{"delay_ms", "never", "error", "description"};
    keys.insert(keys.end(), extra.begin(), extra.end());
    if (!v.is_object()) return Err(std::string(what) + ": expected an object");
    for (const auto& [k, _] : v.items())
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            return Err(std::string(what) + ": unknown key `" + k + "`");
    Answer a;
    if (v.contains("delay_ms")) {
        VANTLE_ASSIGN_OR_RETURN(double ms, number(v["delay_ms"], std::string(what) + ".delay_ms"));
        a.mode = Answer::Mode::After;
        // The delay is kept in whole milliseconds and the cast drops the fraction, so 2.9 becomes
        // 2 ms.
        a.after = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    if (v.contains("never")) {
        VANTLE_ASSIGN_OR_RETURN(bool never, boolean(v["never"], std::string(what) + ".never"));
        // This comes after the delay, so `never` wins when both keys are given. A value of false
        // changes nothing: {"delay_ms": 50, "never": false} still answers after 50 ms.
        if (never) a.mode = Answer::Mode::Never;
    }
    VANTLE_ASSIGN_OR_RETURN(a.error, error_of(v, what));
    return a;
}

Result<std::uint32_t> format_of(const Json& v) {
    // The three known names are tried before the general four-letter case, so they map to the
    // named constants. Any other text of exactly four bytes is packed by `fourcc` without a check
    // that the format exists; a text of another length falls through to the error at the end.
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (s == "bgra") return kPixelFormat32BGRA;
        if (s == "rgha") return kPixelFormat64RGBAHalf;
        if (s == "420v") return kPixelFormat420BiPlanarVideoRange;
        if (s.size() == 4) return fourcc(s[0], s[1], s[2], s[3]);
    }
    if (v.is_number_integer()) return u32(v, "modifiers.format");
    return Err("modifiers.format: expected \"bgra\", \"rgha\", \"420v\", a four-letter code or a number");
}

}  // namespace

// Builds a display from the defaults of `DisplaySpec` and overwrites just the keys that are
// present. It serves both the scenario's `displays` list and the `display.add` request, so a new
// key has to be added to the list of names here as well as read below.
Result<DisplaySpec> display_spec_from_json(const Json& v, const SystemInfo&) {
    VANTLE_TRY(check_scenario_keys(v, "display", {"id", "bounds", "scale", "main", "builtin", "refresh",
                                         "headroom", "potential_headroom", "shareable", "has_mode"}));
    DisplaySpec d;
    if (v.contains("id")) { VANTLE_ASSIGN_OR_RETURN(d.id, u32(v["id"], "display.id")); }
    if (v.contains("bounds")) { VANTLE_ASSIGN_OR_RETURN(d.bounds, rect(v["bounds"], "display.bounds")); }
    if (v.contains("scale")) { VANTLE_ASSIGN_OR_RETURN(d.scale, number(v["scale"], "display.scale")); }
    if (v.contains("main")) { VANTLE_ASSIGN_OR_RETURN(d.main, boolean(v["main"], "display.main")); }
    if (v.contains("builtin")) { VANTLE_ASSIGN_OR_RETURN(d.builtin, boolean(v["builtin"], "display.builtin")); }
    if (v.contains("refresh")) { VANTLE_ASSIGN_OR_RETURN(d.refresh_hz, number(v["refresh"], "display.refresh")); }
    if (v.contains("headroom")) { VANTLE_ASSIGN_OR_RETURN(d.headroom, number(v["headroom"], "display.headroom")); }
    // The default follows the current headroom but never drops below 1.0: a headroom of 4 gives 4,
    // and 0.5 gives 1.0. It has to come after `headroom` is read and before an explicit
    // `potential_headroom`, which is stored as given.
    d.potential_headroom = std::max(d.headroom, 1.0);
    if (v.contains("potential_headroom")) {
        VANTLE_ASSIGN_OR_RETURN(d.potential_headroom, number(v["potential_headroom"], "display.potential_headroom"));
    }
    if (v.contains("shareable")) { VANTLE_ASSIGN_OR_RETURN(d.shareable, boolean(v["shareable"], "display.shareable")); }
    if (v.contains("has_mode")) { VANTLE_ASSIGN_OR_RETURN(d.has_mode, boolean(v["has_mode"], "display.has_mode")); }
    return d;
}

// Shared by the scenario's `windows` list and the `window.open` request. Keys that are left out
// keep the defaults of `WindowSpec`.
Result<WindowSpec> window_spec_from_json(const Json& v, const SystemInfo& sys) {
    VANTLE_TRY(check_scenario_keys(v, "window", {"owner", "pid", "owner_name", "title", "bounds", "layer", "alpha",
                                        "onscreen", "desktop", "shareable", "number", "raw"}));
    WindowSpec w;
    // A `raw` entry replaces the whole description. The other keys must still have known names,
    // but their values are neither read nor checked, because the function returns here.
    if (v.contains("raw")) {
        w.raw = v["raw"];
        return w;
    }
    if (v.contains("owner")) {
        const auto& o = v["owner"];
        // A text that does not begin with `$` names a process and is stored as it is. Texts with a
        // leading `$`, and numbers, go to `pid_value`: "$self" becomes this process's pid, 42
        // stays 42, and "$other" is an error.
        if (o.is_string() && o.get<std::string>().rfind('$', 0) != 0) {
            w.owner_process = o.get<std::string>();
        } else {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t pid, pid_value(o, "window.owner", sys));
            w.owner_pid = pid;
        }
    }
    // `pid` is stored apart from the pid that `owner` may give, so a window can carry both.
    // Neither one overwrites the other here.
    if (v.contains("pid")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t pid, pid_value(v["pid"], "window.pid", sys));
        w.fixed_pid = pid;
    }
    if (v.contains("owner_name")) {
        VANTLE_ASSIGN_OR_RETURN(std::string n, text(v["owner_name"], "window.owner_name"));
        w.owner_name = n;
    }
    if (v.contains("title")) { VANTLE_ASSIGN_OR_RETURN(w.title, text(v["title"], "window.title")); }
    if (v.contains("bounds")) { VANTLE_ASSIGN_OR_RETURN(w.bounds, rect(v["bounds"], "window.bounds")); }
    if (v.contains("layer")) {
        // The layer may be negative, so it is checked as a signed whole number rather than through
        // `u32`, which would refuse values below zero.
        if (!v["layer"].is_number_integer()) return Err("window.layer: expected a whole number");
        w.layer = v["layer"].get<std::int64_t>();
    }
    if (v.contains("alpha")) { VANTLE_ASSIGN_OR_RETURN(w.alpha, number(v["alpha"], "window.alpha")); }
    if (v.contains("onscreen")) { VANTLE_ASSIGN_OR_RETURN(w.onscreen, boolean(v["onscreen"], "window.onscreen")); }
    if (v.contains("desktop")) { VANTLE_ASSIGN_OR_RETURN(w.desktop, boolean(v["desktop"], "window.desktop")); }
    if (v.contains("shareable")) { VANTLE_ASSIGN_OR_RETURN(w.shareable, boolean(v["shareable"], "window.shareable")); }
    if (v.contains("number")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t n, u32(v["number"], "window.number"));
        w.number = n;
    }
    return w;
}

// Starts from a default `Modifiers`, not from the ones in force. A `modifiers.set` request that
// names just `rate` therefore yields a set in which everything else is back at its default.
Result<Modifiers> modifiers_from_json(const Json& v) {
    VANTLE_TRY(check_scenario_keys(v, "modifiers",
                          {"rate", "jitter_ms", "stall", "burst", "odd_size", "row_padding", "incomplete_every",
                           "invalid_time_every", "no_image_every", "other_type_every", "lock_fail_every",
                           "no_attachments", "format"}));
    Modifiers m;
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(double r, number(v["rate"], "modifiers.rate"));
        m.rate_hz = r;
    }
    if (v.contains("jitter_ms")) { VANTLE_ASSIGN_OR_RETURN(m.jitter_ms, number(v["jitter_ms"], "modifiers.jitter_ms")); }
    if (v.contains("stall")) {
        // `stall` and `burst` are nested objects with key lists of their own. The inner check also
        // makes sure that the value is an object before `contains` and indexing are used on it.
        // Either inner key may be missing and then keeps its default.
        VANTLE_TRY(check_scenario_keys(v["stall"], "modifiers.stall", {"every", "ms"}));
        if (v["stall"].contains("every")) { VANTLE_ASSIGN_OR_RETURN(m.stall_every, u32(v["stall"]["every"], "modifiers.stall.every")); }
        if (v["stall"].contains("ms")) { VANTLE_ASSIGN_OR_RETURN(m.stall_ms, number(v["stall"]["ms"], "modifiers.stall.ms")); }
    }
    if (v.contains("burst")) {
        VANTLE_TRY(check_scenario_keys(v["burst"], "modifiers.burst", {"every", "count"}));
        if (v["burst"].contains("every")) { VANTLE_ASSIGN_OR_RETURN(m.burst_every, u32(v["burst"]["every"], "modifiers.burst.every")); }
        if (v["burst"].contains("count")) { VANTLE_ASSIGN_OR_RETURN(m.burst_count, u32(v["burst"]["count"], "modifiers.burst.count")); }
    }
    if (v.contains("odd_size")) { VANTLE_ASSIGN_OR_RETURN(m.odd_size, boolean(v["odd_size"], "modifiers.odd_size")); }
    if (v.contains("row_padding")) { VANTLE_ASSIGN_OR_RETURN(m.row_padding, u32(v["row_padding"], "modifiers.row_padding")); }
    if (v.contains("incomplete_every")) { VANTLE_ASSIGN_OR_RETURN(m.incomplete_every, u32(v["incomplete_every"], "modifiers.incomplete_every")); }
    if (v.contains("invalid_time_every")) { VANTLE_ASSIGN_OR_RETURN(m.invalid_time_every, u32(v["invalid_time_every"], "modifiers.invalid_time_every")); }
    if (v.contains("no_image_every")) { VANTLE_ASSIGN_OR_RETURN(m.no_image_every, u32(v["no_image_every"], "modifiers.no_image_every")); }
    if (v.contains("other_type_every")) { VANTLE_ASSIGN_OR_RETURN(m.other_type_every, u32(v["other_type_every"], "modifiers.other_type_every")); }
    if (v.contains("lock_fail_every")) { VANTLE_ASSIGN_OR_RETURN(m.lock_fail_every, u32(v["lock_fail_every"], "modifiers.lock_fail_every")); }
    if (v.contains("no_attachments")) { VANTLE_ASSIGN_OR_RETURN(m.no_attachments, boolean(v["no_attachments"], "modifiers.no_attachments")); }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t f, format_of(v["format"]));
        m.pixel_format = f;
    }
    return m;
}

// Like the modifiers, the faults are built from defaults on each call, so a key that is left out
// gives a fault's default state and not its previous one.
Result<Faults> faults_from_json(const Json& v) {
    VANTLE_TRY(check_scenario_keys(v, "faults",
                          {"shareable_content", "add_output", "start", "stop", "window_list_fails",
                           "display_list_fails", "appkit_missing", "screen_class_missing", "hdr_unsupported",
                           "aspect_unsupported", "pointer_unreadable", "stop_on_loss"}));
    Faults f;
    if (v.contains("shareable_content")) {
        VANTLE_ASSIGN_OR_RETURN(f.shareable_content, answer_of(v["shareable_content"], "faults.shareable_content"));
    }
    if (v.contains("add_output")) {
        // Adding an output takes an error but no delay, so the timing keys are refused here by the
        // narrower list instead of going through `answer_of`.
        VANTLE_TRY(check_scenario_keys(v["add_output"], "faults.add_output", {"error", "description"}));
        VANTLE_ASSIGN_OR_RETURN(f.add_output_error, error_of(v["add_output"], "faults.add_output"));
    }
    if (v.contains("start")) {
        VANTLE_ASSIGN_OR_RETURN(f.start, answer_of(v["start"], "faults.start", {"hdr_only"}));
        // `answer_of` let this key through as an extra without reading it, so its type is checked
        // here.
        if (v["start"].contains("hdr_only")) {
            VANTLE_ASSIGN_OR_RETURN(f.start_error_hdr_only, boolean(v["start"]["hdr_only"], "faults.start.hdr_only"));
        }
    }
    if (v.contains("stop")) { VANTLE_ASSIGN_OR_RETURN(f.stop, answer_of(v["stop"], "faults.stop")); }
    // Pairs a key with the member it sets, so that the plain true-or-false faults share one loop.
    // A new flag needs an entry in this table and its name in the key list at the top, or the key
    // check refuses it before the loop is reached.
    struct Flag {
        const char* key;
        bool Faults::*field;
    };
    for (const Flag& fl : {Flag{"window_list_fails", &Faults::window_list_fails},
                           Flag{"display_list_fails", &Faults::display_list_fails},
                           Flag{"appkit_missing", &Faults::appkit_missing},
                           Flag{"screen_class_missing", &Faults::screen_class_missing},
                           Flag{"hdr_unsupported", &Faults::hdr_unsupported},
                           Flag{"aspect_unsupported", &Faults::aspect_unsupported},
                           Flag{"pointer_unreadable", &Faults::pointer_unreadable},
                           Flag{"stop_on_loss", &Faults::stop_on_loss}}) {
        if (!v.contains(fl.key)) continue;
        VANTLE_ASSIGN_OR_RETURN(f.*fl.field, boolean(v[fl.key], std::string("faults.") + fl.key));
    }
    return f;
}

// Works in two halves: the first turns each section into local values, the second hands them to
// the world and its devices. The optionals record whether a section was present, so a missing
// section is told apart from one that holds default values.
Status World::load_scenario(const Json& s) {
    if (!s.is_object()) return Err("a scenario is a JSON object");
    const auto& sys = *platform()->system;
    // Read everything first, so that a bad scenario changes nothing.
    std::vector<DisplaySpec> displays;
    std::vector<WindowSpec> windows;
    std::vector<SCRunningApplication> apps;
    if (s.contains("displays")) {
        if (!s["displays"].is_array()) return Err("displays: expected a list");
        // Ids must be unique within the list, and a display without an `id` takes part with its
        // default one. The set holds the ids seen so far, and a failed insert marks the second
        // use.
        std::set<std::uint32_t> ids;
        for (std::size_t i = 0; i < s["displays"].size(); ++i) {
            auto d = display_spec_from_json(s["displays"][i], sys);
            // The list position, counted from 0, is put before the reader's own message, so a bad
            // scale in the second entry starts with "displays[1]: display.scale". The windows
            // below are reported in the same way.
            if (!d.ok()) return Err("displays[" + std::to_string(i) + "]: " + d.error());
            if (!ids.insert(d->id).second)
                return Err("displays[" + std::to_string(i) + "]: the id " + std::to_string(d->id) + " is used twice");
            displays.push_back(*d);
        }
    }
    if (s.contains("windows")) {
        if (!s["windows"].is_array()) return Err("windows: expected a list");
        for (std::size_t i = 0; i < s["windows"].size(); ++i) {
            auto w = window_spec_from_json(s["windows"][i], sys);
            if (!w.ok()) return Err("windows[" + std::to_string(i) + "]: " + w.error());
            windows.push_back(std::move(*w));
        }
    }
    if (s.contains("applications")) {
        if (!s["applications"].is_array()) return Err("applications: expected a list");
        for (const auto& a : s["applications"]) {
            VANTLE_TRY(check_scenario_keys(a, "application", {"pid", "bundle", "name"}));
            SCRunningApplication app;
            // An application has no default pid to fall back on, so this is the one required key;
            // `bundle` and `name` may be left out.
            if (!a.contains("pid")) return Err("application: missing `pid`");
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t pid, pid_value(a["pid"], "application.pid", sys));
            app.process_id = static_cast<std::int32_t>(pid);
            if (a.contains("bundle")) { VANTLE_ASSIGN_OR_RETURN(app.bundle_identifier, text(a["bundle"], "application.bundle")); }
            if (a.contains("name")) { VANTLE_ASSIGN_OR_RETURN(app.application_name, text(a["name"], "application.name")); }
            apps.push_back(std::move(app));
        }
    }
    std::optional<Pattern> pattern;
    if (s.contains("pattern")) {
        auto p = pattern_from_json(s["pattern"]);
        if (!p.ok()) return Err("pattern: " + p.error());
        pattern = *p;
    }
    std::optional<Modifiers> mods;
    if (s.contains("modifiers")) {
        VANTLE_ASSIGN_OR_RETURN(Modifiers m, modifiers_from_json(s["modifiers"]));
        mods = m;
    }
    std::optional<Faults> faults;
    if (s.contains("faults")) {
        VANTLE_ASSIGN_OR_RETURN(Faults f, faults_from_json(s["faults"]));
        faults = f;
    }
    std::optional<bool> screen;
    // Collects the input permissions that were given, each already checked as a boolean. An empty
    // object later means that there is nothing to pass on to the input device.
    Json input_perms = Json::object();
    if (s.contains("permissions")) {
        const auto& p = s["permissions"];
        if (!p.is_object()) return Err("permissions: expected an object");
        if (p.contains("screen")) {
            VANTLE_ASSIGN_OR_RETURN(bool b, boolean(p["screen"], "permissions.screen"));
            screen = b;
        }
        for (const char* key : {"accessibility", "input_monitoring"}) {
            if (!p.contains(key)) continue;
            VANTLE_ASSIGN_OR_RETURN(bool b, boolean(p[key], std::string("permissions.") + key));
            input_perms[key] = b;
        }
    }
    std::optional<GpuScenario> gpu_scenario;
    if (s.contains("gpu")) {
        VANTLE_ASSIGN_OR_RETURN(GpuScenario g, gpu_scenario_from_json(s["gpu"]));
        gpu_scenario = std::move(g);
    }
    // Sound and camera readers get the whole scenario rather than one section, so they pick out
    // their own keys. They are called even if the scenario says nothing about them.
    auto sound = audio_scenario_from_json(s);
    if (!sound.ok()) return Err(sound.error());
    auto camera_scenario = camera_scenario_from_json(s);
    if (!camera_scenario.ok()) return Err(camera_scenario.error());
    std::optional<std::string> face_mode;
    if (s.contains("face_detector")) { VANTLE_ASSIGN_OR_RETURN(face_mode, text(s["face_detector"], "face_detector")); }
    // Two levels of optional keep three cases apart: the outer one is empty when the key is
    // missing, the inner one is empty for null, and both are filled for [x, y]. Folding them into
    // one would make "no pointer" look like "not mentioned".
    std::optional<std::optional<Point>> pointer;
    if (s.contains("pointer")) {
        const auto& p = s["pointer"];
        if (p.is_null()) {
            pointer = std::optional<Point>{};
        } else if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number()) {
            pointer = std::optional<Point>(Point{p[0].get<double>(), p[1].get<double>()});
        } else {
            return Err("pointer: expected [x, y] or null");
        }
    }

    // The key is tested rather than the list, so an empty `displays` list removes the present
    // displays, while leaving the key out keeps them.
    if (s.contains("displays")) {
        clear_displays();
        bool any_main = false;
        for (const auto& d : displays) any_main = any_main || d.main;
        for (std::size_t i = 0; i < displays.size(); ++i) {
            auto d = displays[i];
            // If no entry is marked main, the first one becomes main as it is added. The flag is
            // set on a copy, so `displays` itself stays as it was read.
            if (!any_main && i == 0) d.main = true;
            add_display(d);
        }
        // Without a `pointer` key the pointer goes to the middle of the main display. If none is
        // marked, `m` stays on the first, the same one that was promoted above; if several are,
        // the last wins. Bounds of [0, 0, 1920, 1080] give the point 960, 540.
        if (!pointer && !displays.empty()) {
            const auto* m = &displays.front();
            for (const auto& d : displays)
                if (d.main) m = &d;
            set_pointer(Point{m->bounds.x + m->bounds.width / 2, m->bounds.y + m->bounds.height / 2});
        }
    }
    // Windows and applications are added with no clearing call before them, unlike the displays.
    // Their contents are moved out, so the two lists must not be used after this point.
    for (auto& w : windows) add_window(std::move(w));
    for (auto& a : apps) add_application(std::move(a));
    if (pattern) set_pattern(*pattern);
    if (mods) set_modifiers(*mods);
    if (faults) set_faults(*faults);
    if (screen) set_screen_permission(*screen);
    if (!input_perms.empty()) (void)input()->control("input.perm", input_perms);
    if (pointer) set_pointer(*pointer);
    if (gpu_scenario) gpu()->apply(std::move(*gpu_scenario));
    // These two run on every load, in contrast to the optional sections around them, because their
    // readers return a value even when the scenario has no such keys.
    audio()->apply(std::move(*sound));
    cameras()->apply(std::move(*camera_scenario));
    if (face_mode) VANTLE_TRY(faces()->set_mode(*face_mode));
    return Ok();
}

// ---------------------------------------------------------------------------------
// Control requests.

namespace {

// Finds the window a request means; `number` wins if both keys are given. A number is not looked
// up here, so the caller must still handle a window that does not exist, while a title has to
// match a window now, with 0 standing for no match.
Result<std::uint32_t> window_of(World& w, const Json& req) {
    if (req.contains("number")) return u32(req["number"], "number");
    if (req.contains("title")) {
        VANTLE_ASSIGN_OR_RETURN(std::string t, text(req["title"], "title"));
        const auto n = w.window_number(t);
        if (n == 0) return Err("no window is titled \"" + t + "\"");
        return n;
    }
    return Err("name the window by `number` or `title`");
}

json::Json stream_json(const StreamStats& s) {
    return {{"id", s.id},
            {"running", s.running},
            {"filter", filter_to_json(s.filter)},
            {"config", config_to_json(s.config)},
            {"frames_produced", s.frames_produced},
            {"frames_skipped", s.frames_skipped}};
}

}  // namespace

// Answers one request with an object whose `ok` tells success from failure; on failure `error`
// holds the text. Errors from the readers come back in this form too.
json::Json World::control(const Json& req) {
    auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
    if (!req.is_object() || !req.contains("op") || !req["op"].is_string())
        return fail("a request is an object with an `op` text");
    const auto op = req["op"].get<std::string>();
    const auto& sys = *platform()->system;
    auto done = [](Json extra = Json::object()) {
        extra["ok"] = true;
        return extra;
    };
    // The body is a lambda returning `Result<Json>` so that the assign-or-return macros can leave
    // it early with an error. The lines after it turn any such error into the failure answer in
    // one place.
    auto result = [&]() -> Result<Json> {
        if (op == "window.open") {
            Json spec = req;
            // The rest of the request is the description itself, so `op` has to go first; the key
            // check in the reader would refuse it as unknown. The other requests that pass on a
            // copy for such a check do the same.
            spec.erase("op");
            VANTLE_ASSIGN_OR_RETURN(WindowSpec w, window_spec_from_json(spec, sys));
            return done({{"number", add_window(std::move(w))}});
        }
        if (op == "window.close") {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t n, window_of(*this, req));
            if (!close_window(n)) return Err("no window " + std::to_string(n));
            return done();
        }
        if (op == "window.resize" || op == "window.move") {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t n, window_of(*this, req));
            // Both requests need a window and two numbers, so the names are chosen here and the
            // rest is shared: width and height for a resize, x and y for a move. Both numbers are
            // read before the window is changed.
            const bool resize = op == "window.resize";
            const char* a = resize ? "width" : "x";
            const char* b = resize ? "height" : "y";
            if (!req.contains(a) || !req.contains(b)) return Err(std::string("needs `") + a + "` and `" + b + "`");
            VANTLE_ASSIGN_OR_RETURN(double va, number(req[a], a));
            VANTLE_ASSIGN_OR_RETURN(double vb, number(req[b], b));
            if (!(resize ? resize_window(n, va, vb) : move_window(n, va, vb)))
                return Err("no window " + std::to_string(n));
            return done();
        }
        if (op == "display.add") {
            Json spec = req;
            spec.erase("op");
            VANTLE_ASSIGN_OR_RETURN(DisplaySpec d, display_spec_from_json(spec, sys));
            add_display(d);
            return done();
        }
        if (op == "display.remove") {
            if (!req.contains("id")) return Err("needs `id`");
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t id, u32(req["id"], "id"));
            if (!remove_display(id)) return Err("no display " + std::to_string(id));
            return done();
        }
        if (op == "display.headroom") {
            if (!req.contains("id") || !req.contains("headroom")) return Err("needs `id` and `headroom`");
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t id, u32(req["id"], "id"));
            VANTLE_ASSIGN_OR_RETURN(double cur, number(req["headroom"], "headroom"));
            // Uses the same default as `display_spec_from_json`: 2.5 gives a potential headroom of
            // 2.5, and 0.8 gives 1.0, unless the request names its own value.
            double pot = std::max(cur, 1.0);
            if (req.contains("potential_headroom")) {
                VANTLE_ASSIGN_OR_RETURN(pot, number(req["potential_headroom"], "potential_headroom"));
            }
            if (!set_headroom(id, cur, pot)) return Err("no display " + std::to_string(id));
            return done();
        }
        if (op == "pattern.set") {
            if (!req.contains("pattern")) return Err("needs `pattern`");
            VANTLE_ASSIGN_OR_RETURN(Pattern p, pattern_from_json(req["pattern"]));
            set_pattern(p);
            return done();
        }
        if (op == "modifiers.set") {
            Json m = req;
            m.erase("op");
            VANTLE_ASSIGN_OR_RETURN(Modifiers mods, modifiers_from_json(m));
            set_modifiers(mods);
            return done();
        }
        if (op == "faults.set") {
            Json f = req;
            f.erase("op");
            VANTLE_ASSIGN_OR_RETURN(Faults faults, faults_from_json(f));
            set_faults(faults);
            return done();
        }
        if (op == "perm.set") {
            // One input permission is enough for a valid request, so `screen` is required just
            // when neither of them is given.
            const bool input_perm = req.contains("accessibility") || req.contains("input_monitoring");
            if (!req.contains("screen") && !input_perm) return Err("needs `screen`");
            // The input part goes first, so if the input device refuses it, the request ends
            // before the screen permission is touched. `screen` is taken out of the copy because
            // it is handled here and not by that device.
            if (input_perm) {
                Json perms = req;
                perms.erase("screen");
                VANTLE_ASSIGN_OR_RETURN(Json answer, input()->control("input.perm", perms));
                (void)answer;
            }
            if (req.contains("screen")) {
                VANTLE_ASSIGN_OR_RETURN(bool b, boolean(req["screen"], "screen"));
                set_screen_permission(b);
            }
            return done();
        }
        if (op == "pointer.set") {
            // The presence of `none` decides, whatever its value, and any `x` and `y` beside it
            // are not read.
            if (req.contains("none")) {
                set_pointer(std::nullopt);
                return done();
            }
            if (!req.contains("x") || !req.contains("y")) return Err("needs `x` and `y`");
            VANTLE_ASSIGN_OR_RETURN(double x, number(req["x"], "x"));
            VANTLE_ASSIGN_OR_RETURN(double y, number(req["y"], "y"));
            set_pointer(Point{x, y});
            return done();
        }
        if (op == "stream.stop") {
            // These are the code and text used when the request gives none. `code` and
            // `description` replace them separately, so either can be changed alone.
            NSError e{-3805, "The stream stopped."};
            if (req.contains("code")) {
                if (!req["code"].is_number_integer()) return Err("code: expected an error code");
                e.code = req["code"].get<std::int64_t>();
            }
            if (req.contains("description")) {
                VANTLE_ASSIGN_OR_RETURN(e.localized_description, text(req["description"], "description"));
            }
            stop_streams(e);
            return done();
        }
        if (op == "clock.wall_jump" || op == "clock.advance") {
            if (!req.contains("ms")) return Err("needs `ms`");
            VANTLE_ASSIGN_OR_RETURN(double ms, number(req["ms"], "ms"));
            // Milliseconds become whole nanoseconds, so fractions of a millisecond survive: 1.5
            // gives 1,500,000 ns.
            const auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
            if (op == "clock.wall_jump") {
                clock()->wall_jump(d);
            } else {
                // Time can be pushed forward just on a manual clock, so a real one is refused. A
                // wall jump has no such limit, as it shifts the wall time in either mode.
                if (!clock()->manual()) return Err("the clock runs on real time");
                advance(d);
            }
            return done();
        }
        if (op == "stats") {
            Json streams_j = Json::array();
            for (const auto& s : streams()) streams_j.push_back(stream_json(s));
            return done({{"frames_produced", frames_produced()},
                         {"frames_skipped", frames_skipped()},
                         {"draw_cpu_ms", draw_cpu_ns() / 1'000'000},
                         {"draw_bytes", draw_bytes()},
                         {"streams", streams_j},
                         {"calls", call_log()}});
        }
        // Operations registered elsewhere are looked up after the built-in ones, so a built-in
        // name cannot be replaced this way. An empty result means that nobody handles the name.
        if (ControlOp extra = control_op(op)) {
            VANTLE_ASSIGN_OR_RETURN(Json r, extra(req));
            // The answer needs an object to hold `ok`, so a bare value such as 5 is wrapped as
            // {"result": 5} first.
            if (!r.is_object()) r = Json{{"result", r}};
            r["ok"] = true;
            return r;
        }
        return Err("unknown op `" + op + "`");
    }();
    if (!result.ok()) return fail(result.error());
    return *result;
}

}  // namespace vantle::platform::sim
