// The scenario's sound keys and the machine's sound control requests.
#include "platform/sim/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/sim/audio_core.h"
#include "util/text.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using MonoTime = Clock::MonoTime;
using audio_detail::sample_bytes;

// The layouts a tone may have. They are exact, case-sensitive texts, separate from the sample
// format names that microphones and outputs use.
bool tap_layout_known(const std::string& layout) {
    return layout == "f32" || layout == "f32_planar" || layout == "i16" || layout == "i32" || layout == "aac";
}

// Rejects anything but an object, so callers may test and read keys freely afterwards. Unknown
// keys are errors, which turns a misspelt key into a message instead of a silently used default.
Status check_keys(const Json& v, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return Err(std::string(what) + ": expected an object");
    for (const auto& [k, _] : v.items()) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            return Err(std::string(what) + ": unknown key `" + k + "`");
    }
    return Ok();
}

// Takes only numbers written as integers, so 3.0 is refused. `max` must not exceed the 32-bit
// limit, or the final cast would cut the value.
Result<std::uint32_t> whole(const Json& v, std::string_view what, std::uint64_t max = 0xFFFFFFFFull) {
    // The sign is checked before the unsigned read below, where -1 would turn into a huge number.
    const bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (!ok || v.get<std::uint64_t>() > max)
        return Err(fmt::format("{}: expected a whole number from 0 to {}", what, max));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// Zero is accepted despite the name; negative and non-finite numbers are not.
Result<double> positive(const Json& v, std::string_view what) {
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
        return Err(std::string(what) + ": expected a number of at least 0");
    return v.get<double>();
}

// An empty text passes, so a reader that needs a real name must check for that itself.
Result<std::string> text_of(const Json& v, std::string_view what) {
    if (!v.is_string()) return Err(std::string(what) + ": expected a text");
    return v.get<std::string>();
}

Result<bool> flag_of(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return Err(std::string(what) + ": expected true or false");
    return v.get<bool>();
}

// A code may be written signed or as its unsigned 32-bit pattern: -1 and 4294967295 give the same
// status.
Result<OSStatus> status_of(const Json& v, std::string_view what) {
    if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        v.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
        return Err(std::string(what) + ": expected a status code");
    // Goes through the unsigned type so that both spellings end in the same 32 bits: -50 becomes
    // 4294967246 and then -50 again.
    return static_cast<OSStatus>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Readers.

Result<ToneSpec> tone_spec_from_json(const Json& v, bool needs_owner) {
    // `op` is on the list because control passes its whole request here. Keys that are absent
    // leave the defaults of ToneSpec in place.
    VANTLE_TRY(check_keys(v, "tone", {"process", "pid", "tone_hz", "rate", "channels", "format", "holes", "op"}));
    ToneSpec s;
    if (v.contains("process")) {
        VANTLE_ASSIGN_OR_RETURN(std::string p, text_of(v["process"], "process"));
        if (p.empty()) return Err("process: expected a process name");
        s.process = p;
    }
    if (v.contains("pid")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t pid, whole(v["pid"], "pid"));
        s.pid = pid;
    }
    // A tone has one owner at most. Whether it must have one depends on the caller: the
    // `audio.process` request insists, while scenario lists and the desktop tone do not.
    if (s.process && s.pid) return Err("tone: give `process` or `pid`, not both");
    if (needs_owner && !s.process && !s.pid) return Err("tone: needs `process` or `pid`");
    if (v.contains("tone_hz")) { VANTLE_ASSIGN_OR_RETURN(s.tone_hz, positive(v["tone_hz"], "tone_hz")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(s.rate, whole(v["rate"], "rate"));
        // `whole` lets 0 through, so the rate needs this check of its own.
        if (s.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        // The limit of 64 also makes the narrowing to 16 bits below lossless.
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        s.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("format")) {
        // Kept as text and not turned into a SampleFormat, since layouts such as f32_planar and
        // aac are tap layouts with a check of their own.
        VANTLE_ASSIGN_OR_RETURN(s.layout, text_of(v["format"], "format"));
        if (!tap_layout_known(s.layout)) return Err("format: expected f32, f32_planar, i16, i32 or aac");
    }
    // Each entry becomes a pair of start and length: {"at_ms": 1000, "ms": 250} is stored as
    // (1000, 250). The order is kept as given, and overlaps are not looked for.
    if (v.contains("holes")) {
        if (!v["holes"].is_array()) return Err("holes: expected a list");
        for (const auto& h : v["holes"]) {
            VANTLE_TRY(check_keys(h, "holes", {"at_ms", "ms"}));
            if (!h.contains("at_ms") || !h.contains("ms")) return Err("holes: each needs `at_ms` and `ms`");
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t at, whole(h["at_ms"], "holes.at_ms"));
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t ms, whole(h["ms"], "holes.ms"));
            s.holes.emplace_back(at, ms);
        }
    }
    return s;
}

Result<MicSpec> mic_spec_from_json(const Json& v) {
    // The one reader for both the scenario's list and the `audio.mic` request, hence the `op` key.
    // No key is required; what is missing keeps its MicSpec default.
    VANTLE_TRY(
        check_keys(v, "microphone",
                   {"name", "rate", "channels", "tone_hz", "level", "format", "input", "plugged", "unplug_at_ms",
                    "replug_at_ms", "op"}));
    MicSpec m;
    if (v.contains("name")) { VANTLE_ASSIGN_OR_RETURN(m.name, text_of(v["name"], "name")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(m.rate, whole(v["rate"], "rate"));
        if (m.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        m.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("tone_hz")) { VANTLE_ASSIGN_OR_RETURN(m.tone_hz, positive(v["tone_hz"], "tone_hz")); }
    if (v.contains("level")) {
        VANTLE_ASSIGN_OR_RETURN(m.level, positive(v["level"], "level"));
        // `positive` has already refused negative values, so together the two checks give 0 to 1.
        // capture_block scales the tone by this level.
        if (m.level > 1.0) return Err("level: expected a fraction of full scale from 0 to 1");
    }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(std::string f, text_of(v["format"], "format"));
        auto fmt = sample_format_from_name(f);
        // An unknown name is an error and does not fall back to a default format.
        if (!fmt) return Err("format: expected a sample format such as i16, u16 or f32");
        m.format = *fmt;
    }
    if (v.contains("input")) { VANTLE_ASSIGN_OR_RETURN(m.input, flag_of(v["input"], "input")); }
    if (v.contains("plugged")) { VANTLE_ASSIGN_OR_RETURN(m.plugged, flag_of(v["plugged"], "plugged")); }
    // The two delays are independent: either may be given alone, and their order is not checked.
    for (const char* key : {"unplug_at_ms", "replug_at_ms"}) {
        if (!v.contains(key)) continue;
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t ms, whole(v[key], key));
        (std::string_view(key) == "unplug_at_ms" ? m.unplug_at_ms : m.replug_at_ms) = ms;
    }
    return m;
}

Result<OutputSpec> output_spec_from_json(const Json& v) {
    // `default` is allowed but not read here, because it concerns the machine and not the device.
    // Both callers read it themselves.
    VANTLE_TRY(check_keys(v, "output", {"name", "rate", "channels", "format", "default", "op"}));
    OutputSpec o;
    if (v.contains("name")) { VANTLE_ASSIGN_OR_RETURN(o.name, text_of(v["name"], "name")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(o.rate, whole(v["rate"], "rate"));
        if (o.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        o.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(std::string f, text_of(v["format"], "format"));
        auto fmt = sample_format_from_name(f);
        if (!fmt) return Err("format: expected a sample format such as i16, u16 or f32");
        o.format = *fmt;
    }
    return o;
}

// Only translates: the result is a description, and the machine is not touched. The first error
// ends the reading, so a half-read scenario never reaches the caller. Unknown keys at the top
// level are let through, whereas the objects read through check_keys are strict.
Result<AudioScenario> audio_scenario_from_json(const Json& s) {
    AudioScenario out;
    if (!s.is_object()) return Err("scenario: expected an object");
    if (s.contains("microphones")) {
        const auto& list = s["microphones"];
        if (!list.is_array()) return Err("microphones: expected a list");
        std::vector<MicSpec> mics;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto m = mic_spec_from_json(list[i]);
            // The index is put in front of the inner message, so a zero rate in the second entry
            // reads "microphones[1]: rate: expected a rate above 0".
            if (!m.ok()) return Err(fmt::format("microphones[{}]: {}", i, m.error()));
            mics.push_back(std::move(*m));
        }
        out.microphones = std::move(mics);
    }
    if (s.contains("process_audio")) {
        const Json& pa = s["process_audio"];
        // A single object is wrapped into a list of one, so both spellings share the loop below.
        const Json list = pa.is_array() ? pa : Json::array({pa});
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The owner is optional at this point because a tone without one is given to the
            // window owners further down.
            auto t = tone_spec_from_json(list[i], false);
            if (!t.ok()) return Err(fmt::format("process_audio[{}]: {}", i, t.error()));
            if (t->process || t->pid) {
                out.process_tones.push_back(std::move(*t));
                continue;
            }
            // Without an owner: the processes that own the scenario's windows.
            if (s.contains("windows") && s["windows"].is_array()) {
                // Adds one tone per window that names an owner: three windows, one of them without
                // an owner, give two tones. If there are no such windows, the ownerless tone adds
                // nothing.
                for (const auto& w : s["windows"]) {
                    if (!w.is_object() || !w.contains("owner")) continue;
                    // A copy for each window, since the same description is used again for the
                    // next one.
                    ToneSpec one = *t;
                    // A text names a process and an unsigned number is a pid. An owner of another
                    // type skips the window without an error.
                    if (w["owner"].is_string())
                        one.process = w["owner"].get<std::string>();
                    else if (w["owner"].is_number_unsigned())
                        one.pid = w["owner"].get<std::uint32_t>();
                    else
                        continue;
                    out.process_tones.push_back(std::move(one));
                }
            }
        }
    }
    if (s.contains("desktop_audio")) {
        if (s["desktop_audio"].is_null()) {
            // Three cases are kept apart: no key leaves the outer optional empty, null sets it to
            // an empty inner one, and an object sets both. Assigning std::nullopt here would empty
            // the outer one and look like a missing key.
            out.desktop = std::optional<ToneSpec>{};
        } else {
            auto t = tone_spec_from_json(s["desktop_audio"], false);
            if (!t.ok()) return Err("desktop_audio: " + t.error());
            // The tone reader accepts an owner, so it has to be refused here.
            if (t->process || t->pid) return Err("desktop_audio: belongs to no process");
            out.desktop = std::optional<ToneSpec>(std::move(*t));
        }
    }
    // "permissions": {"microphone": true | false | a status 0 to 3}
    if (s.contains("permissions") && s["permissions"].is_object() && s["permissions"].contains("microphone")) {
        const Json& m = s["permissions"]["microphone"];
        if (m.is_boolean()) {
            out.permission = m.get<bool>() ? kAuthorizationAuthorized : kAuthorizationDenied;
        } else {
            // The limit keeps the number within the statuses 0 to 3; a negative or larger one is
            // an error.
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(m, "permissions.microphone", 3));
            out.permission = p;
        }
    }
    if (s.contains("outputs")) {
        const auto& list = s["outputs"];
        if (!list.is_array()) return Err("outputs: expected a list");
        std::vector<OutputSpec> outs;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto o = output_spec_from_json(list[i]);
            if (!o.ok()) return Err(fmt::format("outputs[{}]: {}", i, o.error()));
            // The entry is known to be an object by now, because output_spec_from_json has checked
            // it. If several entries are marked as default, the last one wins.
            if (list[i].contains("default")) {
                VANTLE_ASSIGN_OR_RETURN(bool d, flag_of(list[i]["default"], "outputs.default"));
                // The default is noted by name, as outputs have no ids until they are added. This
                // must come before the move below, which takes the name away.
                if (d) out.default_output = o->name;
            }
            outs.push_back(std::move(*o));
        }
        out.outputs = std::move(outs);
    }
    if (s.contains("audio")) {
        const Json& a = s["audio"];
        VANTLE_TRY(check_keys(a, "audio", {"taps_supported", "faults", "permission", "answer"}));
        if (a.contains("taps_supported")) {
            VANTLE_ASSIGN_OR_RETURN(bool b, flag_of(a["taps_supported"], "audio.taps_supported"));
            out.taps_supported = b;
        }
        if (a.contains("faults")) {
            if (!a["faults"].is_object()) return Err("audio.faults: expected an object");
            // The names of the operations are not checked, so a misspelt one is stored without
            // complaint. Not each is a call: "no_default_output" is a condition that the output
            // queries look for.
            for (const auto& [op, code] : a["faults"].items()) {
                VANTLE_ASSIGN_OR_RETURN(OSStatus st, status_of(code, "audio.faults." + op));
                out.faults[op] = st;
            }
        }
        // Read after `permissions.microphone`, so this value wins if both are given. It takes any
        // 32-bit number and is not limited to 0 to 3.
        if (a.contains("permission")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(a["permission"], "audio.permission"));
            out.permission = p;
        }
        if (a.contains("answer")) {
            VANTLE_ASSIGN_OR_RETURN(std::string ans, text_of(a["answer"], "audio.answer"));
            // Checked while reading, so a wrong word is reported with its key before the scenario
            // is applied.
            if (ans != "grant" && ans != "deny" && ans != "none")
                return Err("audio.answer: expected grant, deny or none");
            out.answer = ans;
        }
    }
    return out;
}


// Runs one request: the branch for `op` reads its keys, calls the matching method and returns its
// reply, an empty object if there is nothing to tell. The methods lock the core themselves, so no
// branch may hold the mutex while calling them.
Result<json::Json> SimAudio::control(const std::string& op, const json::Json& req) {
    // Tells a missing key from one of the wrong type: the first gives "needs `name`", the second
    // "name: expected a text".
    auto name_of = [&](const char* key) -> Result<std::string> {
        if (!req.contains(key)) return Err(fmt::format("needs `{}`", key));
        return text_of(req[key], key);
    };
    // Without `on` the answer is true, so a plain stall request stalls and only an explicit false
    // releases.
    auto on_of = [&]() -> Result<bool> {
        if (!req.contains("on")) return true;
        return flag_of(req["on"], "on");
    };
    if (op == "audio.unplug" || op == "audio.plug") {
        // Without a name: the first microphone.
        std::string name;
        if (req.contains("name")) {
            VANTLE_ASSIGN_OR_RETURN(name, name_of("name"));
        } else {
            // This lock ends with the block, before the call below takes the same mutex.
            std::lock_guard lk(core_->mu);
            if (core_->mics.empty()) return Err("the machine has no microphone");
            name = core_->mics.front().spec.name;
        }
        // Plugging in what is already plugged in counts as found, so repeating a request succeeds.
        // Only an unknown name is an error.
        const bool found = op == "audio.unplug" ? unplug_microphone(name) : plug_microphone(name);
        if (!found) return Err("no microphone `" + name + "`");
        return Json::object();
    }
    if (op == "audio.mic") {
        VANTLE_ASSIGN_OR_RETURN(MicSpec m, mic_spec_from_json(req));
        // The new id goes back to the caller, who can use it in the calls that take a device.
        return Json{{"device", add_microphone(std::move(m))}};
    }
    if (op == "audio.mic_stall") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        VANTLE_ASSIGN_OR_RETURN(bool on, on_of());
        if (!stall_microphone(name, on)) return Err("no microphone `" + name + "`");
        return Json::object();
    }
    if (op == "audio.process") {
        // The owner is required here, as there are no scenario windows to take one from.
        VANTLE_ASSIGN_OR_RETURN(ToneSpec t, tone_spec_from_json(req, true));
        add_process_tone(std::move(t));
        return Json::object();
    }
    if (op == "audio.desktop") {
        // The presence of the key decides, not its value, and the other keys of the request are
        // then not looked at.
        if (req.contains("none")) {
            set_desktop_tone(std::nullopt);
            return Json::object();
        }
        VANTLE_ASSIGN_OR_RETURN(ToneSpec t, tone_spec_from_json(req, false));
        if (t.process || t.pid) return Err("the desktop tone belongs to no process");
        set_desktop_tone(std::move(t));
        return Json::object();
    }
    if (op == "audio.hole") {
        std::optional<std::uint32_t> pid;
        std::string process;
        // A pid takes precedence: if both are given, `process` is not read and stays empty. With
        // neither, the message asks for `process`.
        if (req.contains("pid")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(req["pid"], "pid"));
            pid = p;
        } else {
            VANTLE_ASSIGN_OR_RETURN(process, name_of("process"));
        }
        // The length in milliseconds when the request gives none, so a bare request makes a hole
        // of two seconds.
        std::uint32_t ms = 2000;
        if (req.contains("ms")) { VANTLE_ASSIGN_OR_RETURN(ms, whole(req["ms"], "ms")); }
        add_hole(process, pid, std::chrono::milliseconds(ms));
        return Json::object();
    }
    if (op == "audio.stall") {
        // Stays empty if no tap is named, which stall_taps can tell from an empty name.
        std::optional<std::string> tap;
        if (req.contains("tap")) {
            VANTLE_ASSIGN_OR_RETURN(std::string t, text_of(req["tap"], "tap"));
            tap = t;
        }
        VANTLE_ASSIGN_OR_RETURN(bool on, on_of());
        stall_taps(tap, on);
        return Json::object();
    }
    if (op == "audio.fail") {
        // The call to disturb has a key of its own because `op` already names the request. `hang`
        // and `status` are independent, so a request may set either or both.
        VANTLE_ASSIGN_OR_RETURN(std::string call, name_of("op_name"));
        if (req.contains("hang")) {
            VANTLE_ASSIGN_OR_RETURN(bool h, flag_of(req["hang"], "hang"));
            set_hang(call, h);
        }
        if (req.contains("status")) {
            VANTLE_ASSIGN_OR_RETURN(OSStatus st, status_of(req["status"], "status"));
            set_fault(call, st);
        }
        return Json::object();
    }
    if (op == "audio.taps_supported") {
        if (!req.contains("supported")) return Err("needs `supported`");
        VANTLE_ASSIGN_OR_RETURN(bool b, flag_of(req["supported"], "supported"));
        set_taps_supported(b);
        return Json::object();
    }
    if (op == "audio.permission") {
        // The status and the prepared answer are separate settings, and a request may change one
        // without the other.
        if (req.contains("status")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t st, whole(req["status"], "status"));
            set_permission(st);
        }
        if (req.contains("answer")) {
            VANTLE_ASSIGN_OR_RETURN(std::string a, text_of(req["answer"], "answer"));
            if (a != "grant" && a != "deny" && a != "none") return Err("answer: expected grant, deny or none");
            set_permission_answer(a);
        }
        return Json::object();
    }
    if (op == "audio.output_changed") {
        // Without a name the change is only announced; with one the default really moves to that
        // output, which must exist.
        if (!req.contains("name")) {
            change_default_output();
            return Json::object();
        }
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        if (!set_default_output(name)) return Err("no output `" + name + "`");
        return Json::object();
    }
    if (op == "audio.output") {
        VANTLE_ASSIGN_OR_RETURN(OutputSpec o, output_spec_from_json(req));
        bool make_default = false;
        if (req.contains("default")) { VANTLE_ASSIGN_OR_RETURN(make_default, flag_of(req["default"], "default")); }
        // Copied before the move below empties `o`, because set_default_output finds the device by
        // name.
        const std::string name = o.name;
        const AudioObjectID id = add_output(std::move(o));
        // Comes after add_output, since only a listed output can be made the default. Without the
        // flag, a new output still becomes the default if the machine had none.
        if (make_default) set_default_output(name);
        return Json{{"device", id}};
    }
    if (op == "audio.output_record") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        // Reading keeps the record unless clearing is asked for, so repeated reads return the
        // earlier sound again along with what was added.
        bool clear = false;
        if (req.contains("clear")) { VANTLE_ASSIGN_OR_RETURN(clear, flag_of(req["clear"], "clear")); }
        auto r = output_record(name, clear);
        if (!r) return Err("no output `" + name + "`");
        // Turns bytes into samples over all channels: 1920 bytes of 2-byte samples are 960
        // samples, or 480 stereo frames.
        const std::size_t sb = sample_bytes(r->spec.format);
        // The sound is sent as base64 because a JSON string has to be valid text and cannot carry
        // arbitrary bytes.
        const std::string bytes(r->bytes.begin(), r->bytes.end());
        return Json{{"name", r->spec.name},
                    {"rate", r->spec.rate},
                    {"channels", r->spec.channels},
                    {"format", std::string(sample_format_name(r->spec.format))},
                    {"samples", r->bytes.size() / sb},
                    {"data_base64", text::base64_encode(bytes)}};
    }
    if (op == "audio.output_error") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        // The text the streams' error callbacks are given if the request has none of its own.
        std::string error = "the device stopped";
        if (req.contains("error")) { VANTLE_ASSIGN_OR_RETURN(error, text_of(req["error"], "error")); }
        if (!fail_output_streams(name, error)) return Err("no output `" + name + "`");
        return Json::object();
    }
    if (op == "audio.stats") {
        // The counters, the taps and the call log come from separate calls, so on a running
        // machine they may show slightly different moments.
        const Stats s = stats();
        Json taps_j = Json::array();
        for (const auto& t : taps())
            taps_j.push_back(Json{{"name", t.name},
                                  {"global", t.kind == TapKind::GlobalExcludingProcesses},
                                  {"processes", t.processes}});
        return Json{{"taps", taps_j},
                    {"aggregate_devices", s.aggregate_devices},
                    {"running_io_procs", s.running_io_procs},
                    {"input_streams", s.input_streams},
                    {"listeners", s.listeners},
                    {"tap_cycles", s.tap_cycles},
                    {"mic_blocks", s.mic_blocks},
                    {"calls", call_log()}};
    }
    // Reached only if no branch matched, since each of them returns.
    return Err("unknown op `" + op + "`");
}

}  // namespace vantle::platform::sim
