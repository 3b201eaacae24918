/*
 * Tells whether a wrapper suits a game, whether one is in place and intact, and what to offer
 * instead. A fixed catalog answers by executable name; a game it does not list is examined on disk
 * for signs of Godot, which is the heuristic case. `compute_wrapper_status` combines this with the
 * sidecar, the payload and a write test into one status, which `wrapper_status_json` turns into
 * the reply. `announce_wrapper_eligible` follows the same rules but sends an event, and stays
 * silent when there is nothing to offer. The handlers copy what they need from the state under its
 * lock and do the file work after releasing it.
 */
#include "games/wrapper_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// Launch flags handed on as text in the status and the event; nothing here starts a game with
// them.
constexpr std::string_view kCncHint = "-win -fullscreen -xres 1920 -yres 1080";
constexpr std::string_view kGeneralsHint = "-win -xres 1920 -yres 1080";
constexpr std::string_view kIdTechHint = "+set r_fullscreen 0";
constexpr std::string_view kSourceHint = "-windowed -noborder";
constexpr std::string_view kGodotHint = "--windowed";

using E = Eligibility;
using K = WrapperKind;

// Names must be in lower case, because the lookup lowers only the name it is asked for. Every Safe
// row carries a wrapper kind, which the install requires; the Unsupported and AntiCheatBlocked
// rows carry none. The array size has to follow the number of rows: too small does not compile,
// too large adds rows with an empty name.
const std::array<WrapperCatalogEntry, 33> kCatalog{{
    {"cnc3.exe", kCncHint, K::Dxvk9, E::Safe, false},
    {"cnc3ep1.exe", kCncHint, K::Dxvk9, E::Safe, false},
    {"ra3.exe", kCncHint, K::Dxvk9, E::Safe, false},
    {"ra3ep1.exe", kCncHint, K::Dxvk9, E::Safe, false},
    {"generals.exe", kGeneralsHint, K::Dxvk8, E::Safe, false},
    {"generalszh.exe", kGeneralsHint, K::Dxvk8, E::Safe, false},
    {"swkotor.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"swkotor2.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"masseffect.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"dragonage.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"daorigins.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"nwn.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"nwn2.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"nwmain.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"oblivion.exe", std::nullopt, K::Dxvk9, E::Safe, true},
    {"morrowind.exe", std::nullopt, K::Dxvk8, E::Safe, true},
    {"tesv.exe", std::nullopt, K::Dxvk9, E::Safe, true},
    {"fallout3.exe", std::nullopt, K::Dxvk9, E::Safe, true},
    {"falloutnv.exe", std::nullopt, K::Dxvk9, E::Safe, true},
    {"quake4.exe", kIdTechHint, std::nullopt, E::Unsupported, false},
    {"doom3.exe", kIdTechHint, std::nullopt, E::Unsupported, false},
    {"doom3bfg.exe", kIdTechHint, std::nullopt, E::Unsupported, false},
    {"fear.exe", std::nullopt, K::Dxvk9, E::Safe, false},
    {"ra2.exe", std::nullopt, K::CncDdraw, E::Safe, false},
    {"ra2md.exe", std::nullopt, K::CncDdraw, E::Safe, false},
    {"gamemd.exe", std::nullopt, K::CncDdraw, E::Safe, false},
    {"neon striker.exe", kGodotHint, K::GodotOverrideCfg, E::Safe, false},
    {"hl2.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
    {"gmod.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
    {"css.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
    {"csgo.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
    {"tf_win64.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
    {"hl2_dx9.exe", kSourceHint, std::nullopt, E::AntiCheatBlocked, false},
}};

// Godot appends its pack to the executable; only the tail is read, however large the
// executable is.
constexpr std::size_t kPackTail = 65536;

// Whether the pack marker occurs anywhere in the last 64 KiB. A file that cannot be opened or read
// counts as having none.
bool pack_magic_in_tail(const fs::path& exe) {
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool found = false;
    if (::fstat(fd, &st) == 0) {
        const off_t size = st.st_size;
        // A file of 100000 bytes is read from offset 34464; one of at most 65536 bytes is read
        // from its start.
        const off_t from = size > static_cast<off_t>(kPackTail) ? size - static_cast<off_t>(kPackTail) : 0;
        std::string tail(kPackTail, '\0');
        std::size_t got = 0;
        bool failed = ::lseek(fd, from, SEEK_SET) < 0;
        // A read may return fewer bytes than asked for, so it repeats until the buffer is full or
        // the file ends; an interrupted read is simply tried again.
        while (!failed && got < tail.size()) {
            const ssize_t n = ::read(fd, tail.data() + got, tail.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Only the `got` bytes really read are searched, not the zero filling behind them.
        if (!failed) found = std::string_view(tail.data(), got).find("GDPC") != std::string_view::npos;
    }
    ::close(fd);
    return found;
}

// Looks at names only, in this folder and not below it: `data.PCK` counts as well as `data.pck`. A
// folder that cannot be listed gives false.
bool any_pack_file(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name)) continue;
        if (name.size() >= 4 && text::ends_with_ascii_ci(name, ".pck")) return true;
    }
    return false;
}

// A probe file tells whether this user may write into the folder (permission bits,
// read-only mounts and access lists alike).
bool folder_refuses_writes(const fs::path& folder) {
    const fs::path probe = folder / ".vantle-write-probe";
    // Any failure to open counts as a refusal, a missing folder included. O_NOFOLLOW keeps the
    // probe from truncating some other file through a symbolic link of that name.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

// Compares exactly, case included, so the name must be written the way the list stores it.
bool listed(const StringList& list, std::string_view exe) {
    return std::find(list.begin(), list.end(), exe) != list.end();
}

// "/games/a/b.exe" gives "/games/a"; a bare "b.exe" has no folder part and gives none.
std::optional<std::string> parent_text(const std::optional<std::string>& exe_path) {
    if (!exe_path) return std::nullopt;
    const fs::path parent = fs::path(*exe_path).parent_path();
    if (parent.empty()) return std::nullopt;
    return text::lossy_utf8(parent.string());
}

}  // namespace

std::string_view eligibility_text(Eligibility e) {
    switch (e) {
        case Eligibility::Safe: return "safe";
        case Eligibility::AntiCheatBlocked: return "anti-cheat-blocked";
        case Eligibility::Unsupported: break;
    }
    return "unsupported";
}

// Lowers the name itself, so callers may pass any ASCII case. Returns a copy of the row, or none
// for a game the catalog does not know.
std::optional<WrapperCatalogEntry> catalog_lookup(std::string_view executable) {
    const std::string exe = text::ascii_lower(executable);
    for (const auto& e : kCatalog)
        if (e.exe == exe) return e;
    return std::nullopt;
}

// Expects a lower-case name. Besides the two fixed names it takes "godot_v" followed by a digit:
// "godot_v4.exe" matches, "godot_vault.exe" does not. The length test comes first so that index 7
// exists.
bool is_godot_editor_exe(std::string_view exe) {
    if (exe == "godot.exe" || exe == "godot_console.exe") return true;
    return exe.size() >= 8 && exe.substr(0, 7) == "godot_v" && exe[7] >= '0' && exe[7] <= '9';
}

// Tries the pack inside the executable, then a pack named after it (`game.exe` with `game.pck`),
// then any pack in the folder. The executable need not be readable for the last two to succeed.
bool looks_like_godot_game(const fs::path& exe_path) {
    if (pack_magic_in_tail(exe_path)) return true;
    const fs::path folder = exe_path.parent_path();
    if (folder.empty()) return false;
    if (exe_path.has_filename()) {
        fs::path pack = folder / exe_path.stem();
        pack.replace_extension("pck");
        struct stat st{};
        if (::stat(pack.c_str(), &st) == 0) return true;
    }
    return any_pack_file(folder);
}

WrapperStatus compute_wrapper_status(const fs::path& bundle_dir, std::string_view executable,
                                     const std::optional<std::string>& game_dir, const StringList& dismissed) {
    WrapperStatus s;
    s.executable = text::ascii_lower(executable);
    const auto entry = catalog_lookup(s.executable);
    // The disk is searched only for games outside the catalog with a known folder, so a catalog
    // entry always outweighs the heuristic. The editor is left out because it is not an exported
    // game.
    if (!entry && game_dir && !is_godot_editor_exe(s.executable))
        s.heuristic = looks_like_godot_game(fs::path(*game_dir) / s.executable);
    if (game_dir) {
        const fs::path dir(*game_dir);
        // Each placed file is hashed once per status.
        s.installed = wrapper_is_intact(dir);
        if (const auto sidecar = read_wrapper_sidecar(dir)) {
            const auto files = sidecar_installed_files(*sidecar);
            if (!files.empty()) {
                bool all_listed = true;
                if (entry && entry->kind)
                    for (const auto& spec : wrapper_kind_files(*entry->kind))
                        all_listed = all_listed && std::any_of(files.begin(), files.end(), [&](const InstalledFile& f) {
                                         return f.filename == spec.filename;
                                     });
                // Set only when a sidecar lists files, so a folder without an install never asks
                // for a reinstall. If the catalog's kind places two files and the sidecar lists
                // one, this is true even though that one file is unchanged. Without a catalog kind
                // only the intact test decides.
                s.needs_reinstall = !all_listed || !s.installed;
            }
        }
        s.requires_admin = folder_refuses_writes(dir);
    }
    if (entry && entry->kind)
        s.wrapper_kind = entry->kind;
    else if (s.heuristic)
        s.wrapper_kind = WrapperKind::GodotOverrideCfg;
    // Starts true and falls with the first payload file that cannot be found. A generated file has
    // no payload, so the Godot kind stays available without the bundle.
    s.wrapper_bundle_available = true;
    if (s.wrapper_kind)
        for (const auto& spec : wrapper_kind_files(*s.wrapper_kind))
            if (spec.payload && !resolve_wrapper_payload(bundle_dir, *spec.payload).ok())
                s.wrapper_bundle_available = false;
    s.dismissed = listed(dismissed, s.executable);
    if (entry && entry->launch_flag_hint)
        s.launch_flag_hint = std::string(*entry->launch_flag_hint);
    else if (s.heuristic)
        s.launch_flag_hint = std::string(kGodotHint);
    if (entry) {
        s.eligibility = entry->eligibility;
        s.commonly_modded = entry->commonly_modded;
    }
    s.game_dir = game_dir;
    return s;
}

// Values that are not known are written as null instead of being left out, so the reader finds the
// same keys in every reply.
json::Json wrapper_status_json(const WrapperStatus& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); };
    json::Json j = json::Json::object();
    j["executable"] = s.executable;
    j["eligibility"] = s.eligibility ? json::Json(std::string(eligibility_text(*s.eligibility))) : json::Json(nullptr);
    j["installed"] = s.installed;
    j["needs_reinstall"] = s.needs_reinstall;
    j["dismissed"] = s.dismissed;
    j["game_dir"] = opt(s.game_dir);
    j["launch_flag_hint"] = opt(s.launch_flag_hint);
    j["wrapper_bundle_available"] = s.wrapper_bundle_available;
    j["requires_admin"] = s.requires_admin;
    j["vulkan_available"] = s.vulkan_available;
    j["commonly_modded"] = s.commonly_modded;
    j["wrapper_kind"] =
        s.wrapper_kind ? json::Json(std::string(wrapper_kind_name(*s.wrapper_kind))) : json::Json(nullptr);
    j["heuristic"] = s.heuristic;
    return j;
}

WrapperStatus handle_wrapper_status_for_path(const fs::path& bundle_dir, SharedState& state,
                                             std::string_view executable, const std::string& game_dir) {
    StringList dismissed;
    {
        // The lock covers just this copy; hashing files and scanning the folder can take long and
        // happen after it is released.
        auto st = lock_or_recover(state);
        dismissed = st->settings.wrapper_dismissed_games;
    }
    return compute_wrapper_status(bundle_dir, executable, game_dir, dismissed);
}

// Having no game is an error, but a game without a usable path is not: its status is still
// computed, without the parts that need the folder.
Result<WrapperStatus> handle_wrapper_status_for_active_game(const fs::path& bundle_dir, SharedState& state) {
    std::string executable;
    std::optional<std::string> exe_path;
    StringList dismissed;
    {
        auto st = lock_or_recover(state);
        if (!st->game) return Err("no game currently detected");
        executable = st->game->executable;
        exe_path = st->game->path;
        dismissed = st->settings.wrapper_dismissed_games;
    }
    return compute_wrapper_status(bundle_dir, executable, parent_text(exe_path), dismissed);
}

// `executable` is expected in lower case: the catalog lookup lowers it itself, but the dismissed
// list and the editor test compare it as given.
void announce_wrapper_eligible(EventSink& sink, const std::string& executable,
                               const std::optional<std::string>& exe_path, const StringList& dismissed) {
    auto eligible = [&](const std::optional<std::string_view>& hint, bool heuristic) {
        (void)emit_json_value(sink, "wrapper-eligible", [&] {
            return json::Json{{"executable", executable},
                              {"launch_flag_hint", hint ? json::Json(std::string(*hint)) : json::Json(nullptr)},
                              {"heuristic", heuristic}};
        });
    };
    const std::optional<fs::path> folder =
        exe_path && !fs::path(*exe_path).parent_path().empty()
            ? std::optional<fs::path>(fs::path(*exe_path).parent_path())
            : std::nullopt;
    // An Unsupported game is still announced, with its launch flags as the offer; an intact
    // wrapper silences only Safe entries. The dismissed list is checked before the files, which
    // saves hashing them for nothing.
    if (const auto entry = catalog_lookup(executable)) {
        if (entry->eligibility == Eligibility::AntiCheatBlocked) return;
        if (listed(dismissed, executable)) return;
        if (entry->eligibility == Eligibility::Safe && folder && wrapper_is_intact(*folder)) return;
        eligible(entry->launch_flag_hint, false);
        return;
    }
    // The tests on names come first, so the disk is read only for a game that could still be
    // announced.
    if (is_godot_editor_exe(executable) || listed(dismissed, executable) || !exe_path) return;
    if (!looks_like_godot_game(*exe_path) || !folder || wrapper_is_intact(*folder)) return;
    eligible(kGodotHint, true);
}

}  // namespace vantle::games
