/*
 * Finds a display name by asking its sources in a fixed order and stopping at the first answer.
 * Matches from the user's list and the catalogue are returned as they stand, while names from
 * later sources also pass through the rename step. The sources that look at the program need a
 * name already lower-cased, since they compare it with lower-case literals such as ".exe". When
 * none of them answers, the executable's name is cleaned of its suffixes and title-cased. The key
 * and word helpers at the end reduce names to forms that compare equal despite punctuation and
 * case.
 */
#include "detection/names.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "detection/bundles.h"
#include "detection/classify.h"
#include "detection/installed_apps.h"
#include "detection/known_games.h"
#include "detection/process_facts.h"
#include "library/game_names.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::detection {

namespace fs = std::filesystem;

namespace {

// No entry is the ending of another, so their order has no effect on the result. Matching is
// case-sensitive.
constexpr std::string_view kRendererSuffixes[] = {"_dx12", "_dx11", "_dx9",  "_vulkan", "_vk",
                                                  "-vulkan", "-dx12", "-dx11", ".dx12",   ".dx11"};

// Compared with the whole name after trimming and ASCII lower-casing, so entries must be
// lower-case; "UE4 Racing" is kept.
constexpr std::string_view kPlaceholders[] = {
    "-",        "nil",        "nan",         "n/a",          "ue4",           "ue5",
    "null",     "none",       "ue4game",     "ue5game",      "ue4 game",      "ue5 game",
    "undefined", "unrealgame", "unreal game", "unreal engine", "unreal engine 4", "unreal engine 5",
    "godot engine"};

// What script files end with: a game that is a script is named without it.
constexpr std::string_view kScriptSuffixes[] = {".py", ".pl", ".sh", ".rb", ".lua", ".tcl"};

// Compared with words already lower-cased and longer than two characters, so a shorter entry would
// have no effect.
constexpr std::string_view kStopWords[] = {"the",    "and",     "for",        "game",
                                           "online", "edition", "remastered", "definitive"};

// Folders that hold many games: "/d/Games/Proj/Binaries/Win64/x-win64-shipping.exe" would
// otherwise be named "Games".
constexpr std::string_view kGenericInstallFolders[] = {"game",         "games",         "common",
                                                       "xboxgames",    "epic games",    "steamlibrary",
                                                       "program files", "program files (x86)"};

// The Unicode upper case of one character, which may be several characters. The simple
// mappings come from the C library's UTF-8 tables; the few characters that grow are
// listed here.
void append_upper(std::string& out, char32_t c) {
    switch (c) {
        case U'\u00DF': out += "SS"; return;
        case U'\u0149': out += "\u02BCN"; return;
        case U'\uFB00': out += "FF"; return;
        case U'\uFB01': out += "FI"; return;
        case U'\uFB02': out += "FL"; return;
        case U'\uFB03': out += "FFI"; return;
        case U'\uFB04': out += "FFL"; return;
        case U'\uFB05':
        case U'\uFB06': out += "ST"; return;
        default: break;
    }
    // ASCII needs no locale, so it is still upper-cased when the locale below cannot be created:
    // 'a' is 97, and 97 - 32 = 65 is 'A'.
    if (c < 0x80) {
        text::append_utf8(out, (c >= 'a' && c <= 'z') ? c - 32 : c);
        return;
    }
    // Created once and kept for the life of the process. Passing it explicitly makes the result
    // independent of the locale the process has set. Without it a character is written unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr) || c > 0x10FFFF) {
        text::append_utf8(out, c);
        return;
    }
    const wint_t up = towupper_l(static_cast<wint_t>(c), utf8);
    text::append_utf8(out, static_cast<char32_t>(up));
}

// Only whitespace starts a new word, and the other characters keep their case: "baldur's gate"
// gives "Baldur's Gate", not "Baldur'S Gate".
std::string title_case_words(std::string_view s) {
    std::string out;
    bool upper_next = true;
    for (char32_t c : text::to_u32(s)) {
        if (upper_next)
            append_upper(out, c);
        else
            text::append_utf8(out, c);
        upper_next = text::is_unicode_whitespace(c);
    }
    return out;
}

// The strict size test keeps a name that is nothing but the suffix, such as "_dx12", from becoming
// empty.
bool ends_with_removable(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.ends_with(suffix);
}

// Sources 3 to 12 of the chain; none falls through to the title-cased name.
std::optional<std::string> known_name_from_program(std::string_view n, const std::optional<fs::path>& exe,
                                                   const std::vector<std::string>& args) {
    if (is_minecraft_java(n, exe, args)) return "Minecraft";
    // The ending is 15 characters long. It may share its underscore with the prefix, so
    // "fivem_gtaprocess.exe" matches too; any other prefix goes on to the lookups below.
    if (n.size() >= 15 && n.ends_with("_gtaprocess.exe")) {
        if (n.starts_with("fivem_")) return "FiveM";
        if (n.starts_with("redm_")) return "RedM";
    }
    if (auto name = builtin_game_name(n)) return name;
    if (auto name = steam_db_game_name(n, exe)) return name;
    if (n.size() > 3 && n.ends_with(".exe")) {
        const std::string_view stem = n.substr(0, n.size() - 4);
        const std::string s = strip_renderer_suffix(stem);
        // Only a name that lost a suffix is looked up again: "foo_dx12.exe" is retried as
        // "foo.exe". Otherwise the two lookups above would just be repeated.
        if (!s.empty() && s.size() < stem.size()) {
            if (auto name = builtin_game_name(s + ".exe")) return name;
            if (auto name = steam_db_game_name(s + ".exe", exe)) return name;
        }
    }
    // The sources below all read the path, so without one the title is the last resort.
    if (!exe) return title_from_exe_name(n);
    if (auto name = reject_placeholder_name(bundle_display_name(*exe))) return name;
    // The folder names the game whether or not its store counts as evidence.
    if (auto folder = store_game_folder(*exe)) return folder->name;
    if (auto name = unreal_install_folder_name(n, *exe)) return name;
    return std::nullopt;
}

}  // namespace

std::string known_game_name(std::string_view n, const std::optional<fs::path>& exe,
                            const std::vector<std::string>& args, const CustomGameList& custom_games,
                            const std::optional<platform::ProcessInfo::Interpreter>& interpreter,
                            std::string_view runs) {
    std::optional<std::string> x;
    // Lower-cased once here for all the custom entries; it stays empty when the path is unknown.
    if (exe) x = lowercase_lossy(exe->native());
    for (const auto& game : custom_games)
        for (const auto& entry : game.executables)
            if (custom_entry_matches_process(entry, n, x, interpreter)) return game.name;
    if (auto name = catalog_game_name(n)) return *name;
    // The interpreter's path is every program's it runs: what it runs names the game.
    if (!runs.empty())
        if (auto name = reject_placeholder_name(installed_app_display_name(exe.value_or(fs::path()), runs)))
            return apply_game_rename(*name);
    auto name = known_name_from_program(n, exe, args);
    return apply_game_rename(name ? *name : title_from_exe_name(n));
}

// The first match ends the search, so just one suffix goes: "foo_vk_dx12" gives "foo_vk".
std::string strip_renderer_suffix(std::string_view stem) {
    for (std::string_view suffix : kRendererSuffixes)
        if (ends_with_removable(stem, suffix)) return std::string(stem.substr(0, stem.size() - suffix.size()));
    return std::string(stem);
}

std::optional<std::string> bundle_display_name(const fs::path& exe) {
    auto bundle = app_bundle_of(exe);
    // Installed entries are consulted only outside a bundle; a bundle with neither key gives no
    // name.
    if (!bundle) return installed_app_display_name(exe);
    if (auto name = info_plist_string(*bundle, "CFBundleDisplayName")) return name;
    return info_plist_string(*bundle, "CFBundleName");
}

std::optional<std::string> reject_placeholder_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // The checks run on a trimmed, repaired copy, but an accepted name is returned exactly as it
    // came in.
    const std::string lossy = text::lossy_utf8(*name);
    const std::string_view trimmed = text::trim(lossy);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = text::ascii_lower(trimmed);
    for (std::string_view p : kPlaceholders)
        if (lower == p) return std::nullopt;
    // The trailing space limits this to the engine's name followed by more text, such as a
    // version; "Godot Engineer" passes.
    if (lower.starts_with("godot engine ")) return std::nullopt;
    return name;
}

std::string title_from_exe_name(std::string_view e) {
    std::string_view s = e;
    if (s.size() > 3 && s.ends_with(".exe")) s.remove_suffix(4);
    if (s.size() > 14) {
        for (std::string_view suffix : {"-win64-shipping", "-wingdk-shipping", "-win32-shipping"}) {
            if (ends_with_removable(s, suffix)) {
                s.remove_suffix(suffix.size());
                break;
            }
        }
    }
    for (std::string_view suffix : kScriptSuffixes) {
        if (ends_with_removable(s, suffix)) {
            s.remove_suffix(suffix.size());
            break;
        }
    }
    // The suffixes contain '-' and '_', so they must go before those become spaces.
    // "fsd_dx12-win64-shipping.exe" shrinks to "fsd_dx12", then "fsd", and comes out as "Fsd".
    std::string t = strip_renderer_suffix(s);
    for (char& c : t)
        if (c == '-' || c == '_') c = ' ';
    return title_case_words(text::lossy_utf8(t));
}

// A name without letters or digits gives an empty key, so two such names have equal keys.
std::string name_alnum_key(std::string_view name) {
    std::string kept;
    for (char32_t c : text::to_u32(text::lossy_utf8(name)))
        if (text::is_alphanumeric(c)) text::append_utf8(kept, c);
    return unicode_lower(kept);
}

// Words keep their order and their repeats. "Baldur's Gate 3" gives "baldur" and "gate"; "s" and
// "3" are too short.
std::vector<std::string> name_words(std::string_view name) {
    std::vector<std::string> words;
    std::string run;
    // Counts characters, since the run's size in bytes would let a short non-ASCII word through.
    std::size_t run_chars = 0;
    auto finish = [&] {
        if (run_chars > 2) {
            std::string word = unicode_lower(run);
            if (std::find(std::begin(kStopWords), std::end(kStopWords), word) == std::end(kStopWords))
                words.push_back(std::move(word));
        }
        run.clear();
        run_chars = 0;
    };
    for (char32_t c : text::to_u32(text::lossy_utf8(name))) {
        if (text::is_alphanumeric(c)) {
            text::append_utf8(run, c);
            ++run_chars;
        } else {
            finish();
        }
    }
    // The last run has no separator after it, so it would be lost without this call.
    finish();
    return words;
}

std::optional<std::string> unreal_install_folder_name(std::string_view e, const fs::path& exe) {
    if (!is_unreal_shipping_name(e)) return std::nullopt;
    const fs::path platform_dir = exe.parent_path();
    const fs::path binaries = platform_dir.parent_path();
    // The parent of a root folder is the root itself, so equal neighbours mean that the path has
    // run out of levels.
    if (binaries == platform_dir || !text::iequals_ascii(binaries.filename().native(), "binaries")) return std::nullopt;
    const fs::path project = binaries.parent_path();
    const fs::path install = project.parent_path();
    if (project == binaries || install == project) return std::nullopt;
    const std::string raw = install.filename().native();
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    std::string candidate(text::trim(raw));
    if (candidate.size() > 5 && text::ends_with_ascii_ci(candidate, " game")) candidate.resize(candidate.size() - 5);
    // The limit is in bytes and applies after " Game" has been cut off.
    if (candidate.empty() || candidate.size() > 120) return std::nullopt;
    const std::string lower = text::ascii_lower(candidate);
    for (std::string_view g : kGenericInstallFolders)
        if (lower == g) return std::nullopt;
    return candidate;
}

}  // namespace vantle::detection
