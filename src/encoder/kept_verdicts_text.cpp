// The kept verdicts file's text (encoder/kept_verdicts.h): read as outside input, with
// nothing taken from a file that is not wholly as this daemon writes it.
#include <limits>

#include "encoder/kept_verdicts.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vantle {

namespace {

// Written under "v" and demanded when reading. Raising it makes files from before the change count
// as unknown, so their programs are probed anew.
constexpr std::uint64_t kVersion = 1;

// Compares against plain ASCII ranges, so the locale has no say. A name has 1 to kKeptNameMax
// characters.
bool name_ok(std::string_view s) {
    if (s.empty() || s.size() > kKeptNameMax) return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Reads an array of names, all or nothing: one bad name, or one that comes twice, refuses the
// list. A set is what gets written, so a repeat cannot come from kept_verdicts_text. An empty
// array passes here; read_program decides whether that is acceptable.
std::optional<std::set<std::string>> read_names(const json::Json& v) {
    if (!v.is_array() || v.size() > kKeptNamesMax) return std::nullopt;
    std::set<std::string> out;
    for (const auto& n : v) {
        if (!n.is_string()) return std::nullopt;
        const auto& s = n.get_ref<const std::string&>();
        if (!name_ok(s) || !out.insert(s).second) return std::nullopt;
    }
    return out;
}

std::optional<std::uint64_t> read_unsigned(const json::Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

std::optional<KeptProgram> read_program(const json::Json& v) {
    // These must stay the same keys that kept_verdicts_text writes: a field added on one side
    // alone makes written files unreadable.
    static const std::set<std::string> kKeys{"changed_ns", "device", "encoders", "inode",
                                             "modified_ns", "passed", "path", "size"};
    // Eight members, each with a known key, means that all eight are present. The v["..."] reads
    // below rely on this, since looking up a missing key in a const object is not allowed.
    if (!v.is_object() || v.size() != kKeys.size()) return std::nullopt;
    for (const auto& [key, _] : v.items())
        if (!kKeys.count(key)) return std::nullopt;
    KeptProgram p;
    const auto& path = v["path"];
    if (!path.is_string()) return std::nullopt;
    p.identity.path = path.get<std::string>();
    // Only an absolute path is taken. A NUL byte inside would end the path early wherever it is
    // used as a C string.
    if (p.identity.path.empty() || p.identity.path.front() != '/' || p.identity.path.size() > kKeptPathMax ||
        p.identity.path.find('\0') != std::string::npos)
        return std::nullopt;
    const auto size = read_unsigned(v["size"]);
    const auto inode = read_unsigned(v["inode"]);
    const auto device = read_unsigned(v["device"]);
    const auto modified = json::whole_number(v["modified_ns"]);
    const auto changed = json::whole_number(v["changed_ns"]);
    if (!size || !inode || !device || !modified || !changed) return std::nullopt;
    p.identity.size = *size;
    p.identity.inode = *inode;
    p.identity.device = *device;
    p.identity.modified_ns = *modified;
    p.identity.changed_ns = *changed;
    // Null means the list was not read yet, which differs from a list without names; the latter is
    // refused.
    if (!v["encoders"].is_null()) {
        p.encoders = read_names(v["encoders"]);
        if (!p.encoders || p.encoders->empty()) return std::nullopt;
    }
    auto passed = read_names(v["passed"]);
    if (!passed) return std::nullopt;
    p.passed = std::move(*passed);
    return p;
}

}  // namespace

bool kept_name_ok(std::string_view name) { return name_ok(name); }

std::optional<std::vector<KeptProgram>> parse_kept_verdicts(std::string_view text) {
    if (text.size() > kKeptFileMax) return std::nullopt;
    auto parsed = json::parse_json(text, 4);
    if (!parsed.ok()) return std::nullopt;
    const json::Json& top = *parsed;
    if (!top.is_object() || top.size() != 2 || !top.contains("v") || !top.contains("programs")) return std::nullopt;
    // An empty optional also differs from kVersion, so a version that is no unsigned number is
    // refused here too.
    if (read_unsigned(top["v"]) != kVersion) return std::nullopt;
    const auto& list = top["programs"];
    if (!list.is_array() || list.size() > kKeptProgramsMax) return std::nullopt;
    std::vector<KeptProgram> out;
    std::set<std::string> paths;
    for (const auto& entry : list) {
        auto p = read_program(entry);
        // One bad entry, or a second entry for the same path, drops the whole file and not just
        // that entry.
        if (!p || !paths.insert(p->identity.path).second) return std::nullopt;
        out.push_back(std::move(*p));
    }
    return out;
}

// Checks no limits itself: callers keep to the maximum counts and to names that pass kept_name_ok,
// or parse_kept_verdicts refuses the result.
std::string kept_verdicts_text(const std::vector<KeptProgram>& programs) {
    json::Json list = json::Json::array();
    for (const auto& p : programs) {
        json::Json e = json::Json::object();
        e["path"] = p.identity.path;
        e["size"] = p.identity.size;
        e["modified_ns"] = p.identity.modified_ns;
        e["changed_ns"] = p.identity.changed_ns;
        e["inode"] = p.identity.inode;
        e["device"] = p.identity.device;
        e["encoders"] = p.encoders ? json::Json(*p.encoders) : json::Json(nullptr);
        e["passed"] = json::Json(p.passed);
        list.push_back(std::move(e));
    }
    return json::dump(json::Json{{"programs", std::move(list)}, {"v", kVersion}}) + "\n";
}

}  // namespace vantle
