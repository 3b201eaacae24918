/*
 * Writes and removes the config file that makes a game post its state to a local port. One class
 * serves both titles, and what differs between them sits in a constant set of facts. default_dirs
 * searches the Steam libraries and dir_for_exe works from a program's path; both give the kind of
 * folder that install and uninstall take. install renders the text and writes it if the file
 * differs, and uninstall deletes the file if it starts with our header.
 */
#include "autoclip/sources/gsi_config.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <unistd.h>

#include "detection/steam_libraries.h"
#include "settings/record.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;

namespace {

// uninstall looks for this text at the start of a file. If it changes, files written with the
// earlier text are no longer recognised and stay in place.
constexpr std::string_view kGsiHeader = "\"Vantle auto-clips\"";
constexpr std::array<std::string_view, 7> kCs2Sections = {"provider",     "map",            "round",
                                                          "player_id",    "player_state",   "player_weapons",
                                                          "player_match_stats"};
constexpr std::array<std::string_view, 4> kDotaSections = {"provider", "map", "player", "items"};

struct GsiTitleFacts {
    std::uint8_t title;
    const char* env;
    std::uint32_t app_id;
    const char* fallback;
    // Under `<install>/game`: the folder that must exist, and the cfg folder.
    const char* must_exist;
    const char* cfg_dir;
    const char* not_found;
};

const GsiTitleFacts kCs2Facts{Cs2, "VANTLE_AUTOCLIP_CS2_CFG_DIR", 730, "Counter-Strike Global Offensive", "csgo",
                              "csgo/cfg",
                              "CS2 was not found in your Steam libraries. Vantle will set it up the next time CS2 "
                              "runs, and then CS2 needs one restart."};
const GsiTitleFacts kDotaFacts{Dota2, "VANTLE_AUTOCLIP_DOTA_CFG_DIR", 570, "dota 2 beta", "dota/cfg",
                               "dota/cfg/gamestate_integration",
                               "Dota 2 was not found in your Steam libraries. Vantle will set it up the next time "
                               "Dota 2 runs, and then Dota 2 needs one restart."};

class GsiIntegration final : public TitleIntegration {
public:
    explicit GsiIntegration(const GsiTitleFacts& f) : f_(f) {}

    std::uint8_t title() const override { return f_.title; }

    std::vector<fs::path> default_dirs() const override {
        // The variable replaces the library search altogether, and its folder is returned without
        // a check that it exists.
        if (const char* env = std::getenv(f_.env)) return {fs::path(env)};
        std::vector<fs::path> out;
        for (const auto& lib : steam_library_folders()) {
            auto install = steam_app_install_dir(lib, f_.app_id, f_.fallback);
            if (!install) continue;
            const fs::path game = *install / "game";
            std::error_code ec;
            // The error_code overload makes an unreadable folder count as absent instead of
            // throwing. The folder tested is not the one returned: for Dota 2, dota/cfg must
            // exist, while its gamestate_integration subfolder may be missing, as install creates
            // it.
            if (fs::is_directory(game / f_.must_exist, ec)) out.push_back(game / f_.cfg_dir);
        }
        return out;
    }

    std::optional<fs::path> dir_for_exe(const fs::path& exe) const override {
        // <install>/game/bin/<platform>/<exe> -> <install>/game
        fs::path p = exe;
        // With /s/game/bin/linux/cs2 the three steps give /s/game/bin/linux, /s/game/bin and
        // /s/game. The test stops a path that is too short, since the parent of the root is the
        // root itself.
        for (int i = 0; i < 3; ++i) {
            if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
            p = p.parent_path();
        }
        std::error_code ec;
        if (!fs::is_directory(p / f_.must_exist, ec)) return std::nullopt;
        return p / f_.cfg_dir;
    }

    Result<bool> install(const fs::path& dir, const InstallContext& ctx) const override {
        // The settings store makes a token that fits; any other text could break the file.
        if (!usable_gsi_token(ctx.gsi_token)) return Err(std::string(kUnusableGsiToken));
        const std::string text = render_gsi_config(f_.title, ctx.gsi_port, ctx.gsi_token);
        const fs::path file = dir / kGsiConfigName;
        // False means that nothing had to change. A failed read, such as on the first install,
        // goes on to the write, and so does a new port or token, because either alters the text.
        if (auto have = read_small_file(file, 1 << 20); have.ok() && *have == text) return false;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Err(fmt::format("Could not write to {}: {}", dir.string(), errno_text(ec.value())));
        // The file holds the listener's token: only the user (the game runs as the user)
        // may read it.
        if (auto st = write_file_atomic(file, text, 0600); !st.ok())
            return Err(fmt::format("Could not write to {}: {}", dir.string(), st.error()));
        return true;
    }

    Result<bool> uninstall(const fs::path& dir) const override {
        const fs::path file = dir / kGsiConfigName;
        auto have = read_small_file(file, 1 << 20);
        if (!have.ok()) {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link counts as present and
            // reports the read error, while a missing file is just nothing to remove.
            if (!fs::exists(fs::symlink_status(file, ec))) return false;
            return Err(have.error());
        }
        if (!text::is_valid_utf8(*have)) return Err(errno_text(EILSEQ));
        // A file of the same name with another beginning is left alone. Blank space before the
        // header is tolerated.
        if (!text::trim_start(*have).starts_with(kGsiHeader)) return false;
        if (::unlink(file.c_str()) != 0) return Err(errno_text(errno));
        return true;
    }

    std::string not_found_message() const override { return f_.not_found; }

private:
    // Held by reference, so the facts must outlive the object. The two namespace-scope constants
    // do.
    const GsiTitleFacts& f_;
};

}  // namespace

std::string render_gsi_config(std::uint8_t title, std::uint16_t port, std::string_view token) {
    // A title other than Dota2 gets the Counter-Strike sections. Both arms are cast because the
    // arrays differ in length and so in type.
    std::span<const std::string_view> sections =
        title == Dota2 ? std::span<const std::string_view>(kDotaSections) : std::span<const std::string_view>(kCs2Sections);
    std::string out;
    auto line = [&out](std::string_view l) {
        out += l;
        out += "\r\n";
    };
    line(kGsiHeader);
    line("{");
    // The listener compares the Host header with this address and port, so the two have to change
    // together.
    line(fmt::format("\t\"uri\"\t\"http://127.0.0.1:{}/\"", port));
    line("\t\"timeout\"\t\"1.0\"");
    line("\t\"buffer\"\t\"0.1\"");
    line("\t\"throttle\"\t\"0.1\"");
    line("\t\"heartbeat\"\t\"30.0\"");
    line("\t\"auth\"");
    line("\t{");
    // The token goes between the quotes unescaped. install checks it beforehand, and another
    // caller must do the same.
    line(fmt::format("\t\t\"token\"\t\"{}\"", token));
    line("\t}");
    line("\t\"data\"");
    line("\t{");
    for (auto s : sections) line(fmt::format("\t\t\"{}\"\t\"1\"", s));
    line("\t}");
    line("}");
    return out;
}

std::unique_ptr<TitleIntegration> make_cs2_integration() { return std::make_unique<GsiIntegration>(kCs2Facts); }
std::unique_ptr<TitleIntegration> make_dota2_integration() { return std::make_unique<GsiIntegration>(kDotaFacts); }

}  // namespace vantle::autoclip
