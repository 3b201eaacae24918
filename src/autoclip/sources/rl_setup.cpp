/*
 * Turns the game's event feed on and off by editing one key in its ini files. The two folder
 * lookups both end in rl_config_dir_of_install, and the folders they give are what install and
 * uninstall work on. Each of those reads an ini whole, rebuilds it in memory with stats_ini_set
 * and replaces it in one atomic write. What they share is kept on disk, not in the object: install
 * leaves a record beside the ini before it changes it, and uninstall skips an ini that has no
 * record.
 */
#include "autoclip/sources/rl_setup.h"

#include <fmt/format.h>

#include <cstdlib>

#include "detection/steam_libraries.h"
#include "json/reader.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kStatsSection = "TAGame.MatchStatsExporter_TA";
constexpr std::string_view kRateKey = "PacketSendRate";
// Install writes this text and uninstall compares against it exactly, so a file written with one
// value is not recognised as ours once this constant is changed.
constexpr const char* kOurs = "10";
constexpr std::uint32_t kRlSteamAppId = 252950;
constexpr std::size_t kStatsIniLimit = 4 << 20;

// The lines of a text split at line feeds, each without its CR LF or LF.
std::vector<std::string_view> ini_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
    // empty line for the final line feed.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        out.push_back(line);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the last line would be added forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// For a trimmed header line: whether it opens the Stats API section.
bool is_our_section(std::string_view header) {
    while (!header.empty() && header.front() == '[') header.remove_prefix(1);
    while (!header.empty() && header.back() == ']') header.remove_suffix(1);
    // Case counts here, unlike in key names, and so do spaces inside the brackets.
    return header == kStatsSection;
}

bool key_is(std::string_view line, std::string_view key) {
    // Only the text before the first '=' is compared, so a value may hold further '=' signs. A
    // line without one is never a key.
    const auto eq = line.find('=');
    return eq != std::string_view::npos && text::iequals_ascii(text::trim(line.substr(0, eq)), key);
}

bool positive_rate(const std::optional<std::string>& v) {
    if (!v || v->empty()) return false;
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    // The whole value has to be a number: "0.5" passes, while "0", "-1" and "10 fps" do not.
    return end && *end == '\0' && d > 0;
}

// Gives the install path only for a readable ".item" manifest holding a JSON object. Each field's
// type is checked before it is read, and any mismatch just means this manifest is passed over.
std::optional<std::string> epic_rl_install_location(const fs::path& manifest) {
    if (!text::iequals_ascii(manifest.extension().string(), ".item")) return std::nullopt;
    auto t = read_small_file(manifest, 4 << 20);
    if (!t.ok()) return std::nullopt;
    auto doc = json::parse_json(*t);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    const auto dn = doc->find("DisplayName");
    const auto an = doc->find("AppName");
    // Either name is enough; the display name ignores ASCII case, the app name must match exactly.
    const bool ours = (dn != doc->end() && dn->is_string() && text::iequals_ascii(dn->get<std::string>(), "Rocket League")) ||
                      (an != doc->end() && an->is_string() && an->get<std::string>() == "Sugar");
    if (!ours) return std::nullopt;
    const auto loc = doc->find("InstallLocation");
    if (loc == doc->end() || !loc->is_string()) return std::nullopt;
    return loc->get<std::string>();
}

class RlSetup final : public TitleIntegration {
public:
    std::uint8_t title() const override { return Rl; }

    std::vector<fs::path> default_dirs() const override {
        // The variable replaces the whole search, and its folder is returned without a check that
        // it exists.
        if (const char* env = std::getenv("VANTLE_AUTOCLIP_RL_CFG_DIR")) return {fs::path(env)};
        std::vector<fs::path> installs;
        for (const auto& lib : steam_library_folders())
            if (auto dir = steam_app_install_dir(lib, kRlSteamAppId, "rocketleague")) installs.push_back(*dir);
        const char* pd = std::getenv("ProgramData");
        const fs::path manifests =
            fs::path(pd && text::is_valid_utf8(pd) ? pd : "C:\\ProgramData") / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
        std::error_code ec;
        // A missing manifest folder sets `ec`, so the loop body never runs and only the Steam
        // installs remain.
        for (fs::directory_iterator it(manifests, ec), end; !ec && it != end; it.increment(ec))
            if (auto loc = epic_rl_install_location(it->path())) installs.emplace_back(*loc);
        std::vector<fs::path> out;
        for (const auto& install : installs) {
            auto dir = rl_config_dir_of_install(install);
            if (!dir) continue;
            bool dup = false;
            // Two installs can lead to the same config folder; the first is kept, and Steam's come
            // before Epic's.
            for (const auto& o : out) dup = dup || path_match_key(o) == path_match_key(*dir);
            if (!dup) out.push_back(*dir);
        }
        return out;
    }

    std::optional<fs::path> dir_for_exe(const fs::path& exe) const override {
        fs::path p = exe;
        // Three steps up from the executable: X/Binaries/Win64/game.exe gives X. A path that
        // reaches its root sooner has no install folder to offer.
        for (int i = 0; i < 3; ++i) {
            if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
            p = p.parent_path();
        }
        return rl_config_dir_of_install(p);
    }

    Result<bool> install(const fs::path& dir, const InstallContext&) const override {
        std::error_code ec;
        // Tested before anything is written, so a game without the feature is left untouched.
        if (!fs::exists(dir / "DefaultStatsAPI.ini", ec))
            return Err("This Rocket League has no Stats API yet (no TAGame\\Config\\DefaultStatsAPI.ini). Update the "
                       "game, then switch this on again.");
        bool changed = false;
        for (const char* name : {"TAStatsAPI.ini", "DefaultStatsAPI.ini"}) {
            const fs::path ini = dir / name;
            // Either file may be absent; it is skipped, not created.
            if (!fs::exists(ini, ec)) continue;
            auto failed = [&](const std::string& why) { return Err(fmt::format("Could not change {}: {}", ini.string(), why)); };
            auto text = read_small_file(ini, kStatsIniLimit);
            if (!text.ok()) return failed(text.error());
            const auto current = stats_ini_get(*text, kRateKey);
            // A rate that already works is kept, and no record is made for it, so uninstall will
            // not take away a value the user chose. It also makes a second install change nothing.
            if (positive_rate(current)) continue;
            const fs::path record = setup_record_path(ini);
            // An existing record stays as it is. If the ini lost our value after an earlier
            // install, the record still holds the value from before Vantle first changed it.
            if (!fs::exists(record, ec)) {
                const Json rec{{"key", kRateKey}, {"original", current ? Json(*current) : Json(nullptr)}, {"ours", kOurs}, {"v", 1}};
                // The record goes first. If the ini write then fails, uninstall finds a value that
                // is not ours and only drops the record; in the other order a failure between the
                // two would leave our value with nothing to undo it.
                if (auto st = write_file_atomic(record, rec.dump()); !st.ok()) return failed(st.error());
            }
            if (auto st = write_file_atomic(ini, stats_ini_set(*text, std::string(kOurs))); !st.ok())
                return failed(st.error());
            changed = true;
        }
        return changed;
    }

    Result<bool> uninstall(const fs::path& dir) const override {
        bool changed = false;
        for (const char* name : {"TAStatsAPI.ini", "DefaultStatsAPI.ini"}) {
            const fs::path ini = dir / name;
            const fs::path record = setup_record_path(ini);
            auto rec = read_small_file(record, 1 << 20);
            // No readable record means there is nothing to undo for this ini.
            if (!rec.ok()) continue;
            // Stays empty when the record holds null, as it does when the key was absent before;
            // stats_ini_set then removes the line instead of restoring a value.
            std::optional<std::string> original;
            if (auto doc = json::parse_json(*rec); doc.ok() && doc->is_object())
                if (auto it = doc->find("original"); it != doc->end() && it->is_string()) original = it->get<std::string>();
            if (auto text = read_small_file(ini, kStatsIniLimit); text.ok() && stats_ini_get(*text, kRateKey) == std::optional<std::string>(kOurs)) {
                // Any other value means the user or the game changed it since: left alone.
                if (auto st = write_file_atomic(ini, stats_ini_set(*text, original)); !st.ok()) return Err(st.error());
                changed = true;
            }
            std::error_code ec;
            // The record also goes when the ini was left alone, so a later install notes the value
            // it finds then. A failed removal is ignored.
            fs::remove(record, ec);
        }
        return changed;
    }

    std::string not_found_message() const override {
        return "Rocket League was not found in Steam or the Epic Games Launcher. Vantle will set it up the next time "
               "it runs, and then Rocket League needs one restart.";
    }
};

}  // namespace

std::optional<fs::path> rl_config_dir_of_install(const fs::path& install) {
    const fs::path dir = install / "TAGame" / "Config";
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    return std::nullopt;
}

// The first matching line in the section wins, and lines before any header are not looked at.
// "PacketSendRate=" gives an empty string, while a missing line gives nullopt; positive_rate turns
// both down.
std::optional<std::string> stats_ini_get(std::string_view text, std::string_view key) {
    bool ours = false;
    for (std::string_view raw : ini_lines(text)) {
        const std::string_view line = text::trim(raw);
        if (line.starts_with('[')) {
            ours = is_our_section(line);
            continue;
        }
        if (ours && key_is(line, key)) return std::string(text::trim(line.substr(line.find('=') + 1)));
    }
    return std::nullopt;
}

std::string stats_ini_set(std::string_view text, const std::optional<std::string>& value) {
    const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string key_line = value ? fmt::format("{}={}", kRateKey, *value) : std::string();
    std::vector<std::string> out;
    // `ours` is true inside the section, `seen` once its header has appeared, and `done` once the
    // key has been written or removed, after which later lines are copied as they are.
    bool ours = false, seen = false, done = false;
    for (std::string_view raw : ini_lines(text)) {
        const std::string_view line = text::trim(raw);
        if (line.starts_with('[')) {
            // The section ended without the key, so the line is added as its last, just before the
            // next header.
            if (ours && !done) {
                if (value) out.push_back(key_line);
                done = true;
            }
            ours = is_our_section(line);
            seen = seen || ours;
            out.emplace_back(raw);
            continue;
        }
        // The old line is replaced whole, spacing and letter case included. It is the same first
        // match that stats_ini_get reads.
        if (ours && !done && key_is(line, kRateKey)) {
            if (value) out.push_back(key_line);
            done = true;
            continue;
        }
        out.emplace_back(raw);
    }
    // The text ended with the key still to write. If the header was seen, its section is still
    // open, since leaving it sets `done`, and the line can simply follow; otherwise a new section
    // is started.
    if (value && !done) {
        if (!seen) out.push_back(fmt::format("[{}]", kStatsSection));
        out.push_back(key_line);
    }
    std::string result;
    for (const auto& l : out) {
        result += l;
        result += eol;
    }
    return result;
}

fs::path setup_record_path(const fs::path& ini) {
    fs::path p = ini;
    p += ".vantle.json";
    return p;
}

std::unique_ptr<TitleIntegration> make_rl_integration() { return std::make_unique<RlSetup>(); }

}  // namespace vantle::autoclip
