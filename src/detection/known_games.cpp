/*
 * Names a game from the name of its executable, using a small compiled-in table, the game_fixes
 * lookups and the text of a Steam table. The built-in table is read directly by row, and also
 * through a set built from it on first use for membership and counting. The Steam path finds a key
 * in the raw text, decodes the string after it, then weighs that name against the store folder of
 * the executable when there is one. Names are compared byte for byte, so callers must pass them
 * already lower-cased.
 */
#include "detection/known_games.h"

#include <algorithm>
#include <unordered_set>

#include "detection/names.h"
#include "detection/process_facts.h"
#include "detection/steam_db.h"
#include "game_fixes/lookups.h"

namespace vantle::detection {

namespace {

// Each row has room for four executables; slots left out become empty views, which the loops below
// must skip. A game that needs a fifth name can take a second row with the same display name, as
// the two Deadlock rows show.
constexpr BuiltinGame kBuiltinGames[] = {
    {"League of Legends", {"league of legends.exe"}},
    {"Valorant", {"valorant.exe", "valorant-win64-shipping.exe"}},
    {"Counter-Strike 2", {"cs2.exe"}},
    {"Counter-Strike: GO", {"csgo.exe"}},
    {"Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}},
    {"Battlefield 6", {"bf6.exe", "bf6event.exe"}},
    {"Battlefield 2042", {"bf2042.exe"}},
    {"Deadlock", {"deadlock.exe"}},
    {"Hunt: Showdown 1896", {"huntgame.exe"}},
    {"Fortnite", {"fortniteclient-win64-shipping.exe"}},
    {"Overwatch 2", {"overwatch.exe"}},
    {"Dota 2", {"dota2.exe"}},
    {"Rainbow Six Siege", {"rainbowsix.exe", "rainbowsix_vulkan.exe"}},
    {"Rocket League", {"rocketleague.exe"}},
    {"World of Warcraft", {"wow.exe", "wowclassic.exe"}},
    {"Genshin Impact", {"genshinimpact.exe", "yuanshen.exe"}},
    {"Call of Duty", {"cod.exe", "modernwarfare.exe", "bo6.exe"}},
    {"Roblox", {"robloxplayerbeta.exe"}},
    {"GTA V", {"gta5.exe", "gta5_enhanced.exe"}},
    {"The Finals", {"discovery.exe", "discovery-d.exe"}},
    {"Marvel Rivals", {"marvel-win64-shipping.exe"}},
    {"Helldivers 2", {"helldivers2.exe"}},
    {"Path of Exile",
     {"pathofexile.exe", "pathofexile_x64.exe", "pathofexilesteam.exe", "pathofexile_x64steam.exe"}},
    {"Path of Exile 2", {"pathofexile2.exe", "pathofexile2_x64.exe"}},
    {"Diablo IV", {"diablo iv.exe"}},
    {"Elden Ring", {"eldenring.exe"}},
    {"Baldur's Gate 3", {"bg3.exe", "bg3_dx11.exe"}},
    {"Cyberpunk 2077", {"cyberpunk2077.exe"}},
    {"PUBG", {"tslgame.exe"}},
    {"Escape From Tarkov", {"escapefromtarkov.exe"}},
    {"Sea of Thieves", {"seaofthieves.exe"}},
    {"Forza Horizon 5", {"forzahorizon5.exe"}},
    {"Deadlock", {"project8.exe"}},
    {"Warframe", {"warframe.x64.exe"}},
    {"Destiny 2", {"destiny2.exe"}},
    {"Final Fantasy XIV", {"ffxiv_dx11.exe"}},
    {"Lost Ark", {"lostark.exe"}},
    {"Halo Infinite", {"halo infinite.exe", "haloinfinite.exe"}},
    {"Black Desert", {"blackdesert64.exe"}},
    {"Minecraft", {"minecraft.exe", "minecraftlauncher.exe", "minecraft.windows.exe"}},
    {"War Thunder", {"aces.exe"}},
    {"Deep Rock Galactic", {"fsd-win64-shipping.exe"}},
    {"Phasmophobia", {"phasmophobia.exe"}},
    {"Lethal Company", {"lethal company.exe"}},
    {"Chivalry 2", {"chivalry2-win64-shipping.exe"}},
    {"Neon Striker", {"neon striker.exe"}},
};

// Entries must be lower-case and keep their ".exe", since the lookup is an exact comparison.
constexpr std::string_view kGenericExeNames[] = {
    "_start.exe",     "app.exe",          "app_main.exe",   "autorun.exe",    "bootstrap.exe",
    "bootstrapper.exe", "build.exe",      "config.exe",     "data.exe",       "default.exe",
    "dosbox.exe",     "editor.exe",       "electron.exe",   "engine.exe",     "game1.exe",
    "game2.exe",      "game3.exe",        "game32.exe",     "game64.exe",     "game_x64.exe",
    "game_x86.exe",   "gameclient.exe",   "gamelauncher.exe", "hl2.exe",      "index.exe",
    "launch.exe",     "launcher32.exe",   "launcher64.exe", "love.exe",       "mono.exe",
    "nw.exe",         "player.exe",       "program.exe",    "project.exe",    "project1.exe",
    "project2.exe",   "release.exe",      "settings.exe",   "steamrun.exe",   "test32.exe",
    "udk.exe",        "win32.exe",        "x64.exe"};

using ExeSet = std::unordered_set<std::string_view>;

// Built once, on the first call, and safe to reach from several threads because it is a
// function-local static. The views it stores point at string literals, so they stay valid for the
// whole run.
const ExeSet& curated_exe_set() {
    static const ExeSet set = [] {
        ExeSet s;
        for (const auto& row : kBuiltinGames)
            for (std::string_view exe : row.exes)
                if (!exe.empty()) s.insert(exe);
        return s;
    }();
    return set;
}

// The quoted value that starts at or after `from`: the text between the next double
// quote and the matching one (quotes escaped by a backslash skipped), quotes included.
std::optional<std::string_view> next_quoted(std::string_view text, std::size_t from) {
    const auto open = text.find('"', from);
    if (open == std::string_view::npos) return std::nullopt;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        // Steps over the escaped character too, so in "a\"b" the middle quote does not end the
        // value. A backslash at the very end of the text runs the index past it and gives nothing.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '"') return text.substr(open, i - open + 1);
        // A JSON string cannot hold a raw line break, so an unclosed value stops here instead of
        // running on into the next member.
        if (text[i] == '\n') return std::nullopt;
    }
    return std::nullopt;
}

// Matches substrings, not whole words: "war" is found in the key "starwars". The empty check
// matters because all_of is true for an empty list, which would accept a name with no words.
bool words_all_in(const std::vector<std::string>& words, const std::string& key) {
    return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return key.find(w) != std::string::npos;
    });
}

// The table's name D against the store folder F the executable lies in.
std::string weigh_against_folder(std::string d, std::string f) {
    const std::string kd = name_alnum_key(d);
    const std::string kf = name_alnum_key(f);
    // An empty key is found inside every string, so without this the next test would accept any
    // table name.
    if (kd.empty() || kf.empty()) return f;
    if (kd.find(kf) != std::string::npos || kf.find(kd) != std::string::npos) return d;
    const auto wd = name_words(d);
    const auto wf = name_words(f);
    // The shorter word list is looked up in the other name's key, and on a tie the table name's
    // words are used. With the words "dark" and "quest" against the folder key "questofthedark",
    // neither key contains the other, but both words are found, so the table's name is kept.
    const bool accepted = wf.size() < wd.size() ? words_all_in(wf, kd) : words_all_in(wd, kf);
    return accepted ? d : f;
}

}  // namespace

std::span<const BuiltinGame> builtin_game_table() { return kBuiltinGames; }

std::optional<std::string> builtin_game_name(std::string_view comparable_name) {
    // The empty check keeps an empty argument from matching the first row's unused slots.
    for (const auto& row : kBuiltinGames)
        for (std::string_view exe : row.exes)
            if (!exe.empty() && exe == comparable_name) return std::string(row.name);
    return std::nullopt;
}

bool curated_exe_set_contains(std::string_view comparable_name) {
    return curated_exe_set().contains(comparable_name);
}

// Counts distinct names, as the set holds an executable listed in two rows once.
std::size_t curated_exe_count() { return curated_exe_set().size(); }

std::optional<std::string> catalog_game_name(std::string_view comparable_name) {
    return game_fixes::game_fix_game_name_for(comparable_name);
}

bool catalog_says_not_game(std::string_view comparable_name) {
    return game_fixes::game_fix_is_not_game(comparable_name);
}

bool is_generic_exe_name(std::string_view exe_name) {
    return std::find(std::begin(kGenericExeNames), std::end(kGenericExeNames), exe_name) !=
           std::end(kGenericExeNames);
}

std::optional<std::string> steam_db_game_name_in(std::string_view table, std::string_view e,
                                                 const std::optional<std::filesystem::path>& exe) {
    std::string needle;
    // The six extra bytes are the line break, two spaces, two quotes and the colon: "bg3.exe"
    // makes a needle of 7 + 6 = 13.
    needle.reserve(e.size() + 6);
    // The line break, indent and opening quote tie the match to a whole key at the start of a
    // line, so "cs2.exe" does not hit inside "mycs2.exe". The table must keep exactly this
    // two-space layout, with no space before the colon, or nothing is found.
    needle += "\n  \"";
    needle += e;
    needle += "\":";
    const auto at = table.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto quoted = next_quoted(table, at + needle.size());
    if (!quoted) return std::nullopt;
    auto d = parse_json_string_literal(*quoted);
    if (!d) return std::nullopt;
    // The folder is weighed before the generic check, so even "game64.exe" can get a name inside a
    // store folder. The decoded name is moved from only on the path that returns, so it is still
    // whole below.
    if (exe) {
        if (auto folder = store_game_folder(*exe)) return weigh_against_folder(std::move(*d), folder->name);
    }
    if (is_generic_exe_name(e)) return std::nullopt;
    return d;
}

std::optional<std::string> steam_db_game_name(std::string_view exe_name,
                                              const std::optional<std::filesystem::path>& exe) {
    return steam_db_game_name_in(steam_db_text(), exe_name, exe);
}

}  // namespace vantle::detection
