/*
 * Decides by name alone whether a program can be ruled out as a game. A name runs through the
 * exact names, the downloaded catalog, a prefix, a list of fragments and a digit pattern, and the
 * first hit ends the search. Each test can only refuse, so their order affects the cost and not
 * the answer. Comparison is byte for byte against lower-case text, so callers must lower-case the
 * name first; "Steam.exe" would pass the built-in tests.
 */
#include "detection/denylist.h"

#include <algorithm>
#include <unordered_set>

#include "detection/known_games.h"

namespace vantle::detection {

namespace {

// Windows programs that are never games: capture and streaming tools, this recorder,
// chat, browsers, store launchers, crash and anti-cheat helpers, runtimes' installers,
// game launchers' front ends, editors and media players.
constexpr std::string_view kWindowsPrograms[] = {
    "greenshot.exe", "sharex.exe", "lightshot.exe", "snippingtool.exe", "screenclippinghost.exe",
    "snagit32.exe", "snagiteditor.exe", "obs64.exe", "obs32.exe", "obs.exe", "streamlabs obs.exe",
    "xsplit.core.exe", "xsplitbroadcaster.exe", "nvidia share.exe", "nvcontainer.exe", "vantle.exe",
    "vantled.exe", "vantleencoder.exe", "vantle-hotkey-helper.exe", "vantle-setup.exe", "vantlesetup.exe",
    "discord.exe", "discordptb.exe", "discordcanary.exe", "spotify.exe", "medal.exe", "medalencoder.exe",
    "powerpnt.exe", "wallpaper32.exe", "wallpaper64.exe", "firefox.exe", "chrome.exe", "msedge.exe",
    "opera.exe", "opera_gx.exe", "brave.exe", "vivaldi.exe", "zen.exe", "epicgameslauncher.exe",
    "epicwebhelper.exe", "steam.exe", "steamwebhelper.exe", "battle.net.exe", "eadesktop.exe",
    "origin.exe", "upc.exe", "ubisoftconnect.exe", "galaxyclient.exe", "riotclientux.exe",
    "riotclientservices.exe", "leagueclient.exe", "leagueclientux.exe", "leagueclientuxrender.exe",
    "itch.exe", "xboxpcapp.exe", "unitycrashhandler64.exe", "unitycrashhandler32.exe",
    "crashreportclient.exe", "unrealcefsubprocess.exe", "easyanticheat.exe", "easyanticheat_eos_setup.exe",
    "start_protected_game.exe", "playgtav.exe", "socialclubhelper.exe", "larilauncher.exe",
    "squad_launcher.exe", "evelauncher.exe", "apblauncher.exe", "funcomlauncher.exe",
    "marvelrivals_launcher.exe", "stremio.exe", "stremio-shell-ng.exe", "kodi.exe", "plex.exe",
    "robloxstudiobeta.exe", "windowssandboxclient.exe", "windowssandboxremotesession.exe", "beservice.exe",
    "dxsetup.exe", "vcredist_x64.exe", "vcredist_x86.exe", "blender.exe", "aseprite.exe", "krita.exe",
    "unity.exe", "unityhub.exe", "unity hub.exe", "unrealeditor.exe", "ue4editor.exe", "vrmonitor.exe",
    "vrserver.exe", "vrcompositor.exe", "vrdashboard.exe", "obs-browser-page.exe", "obs-ffmpeg-mux.exe",
    "obs-nvenc-test.exe", "obs-amf-test.exe", "obs-qsv-test.exe", "get-graphics-offsets32.exe",
    "get-graphics-offsets64.exe", "inject-helper32.exe", "inject-helper64.exe", "krsdkexternal.exe",
    "mspaint.exe", "paintstudio.view.exe", "vlc.exe", "mpc-hc.exe", "mpc-hc64.exe", "mpc-be.exe",
    "mpc-be64.exe", "mpv.exe", "potplayermini.exe", "potplayermini64.exe", "wmplayer.exe",
    "microsoft.media.player.exe", "video.ui.exe", "photos.exe", "microsoft.photos.exe", "photoshop.exe",
    "resolve.exe", "adobe premiere pro.exe", "afterfx.exe", "eosoverlayrenderer-win64-shipping.exe",
    "eosoverlayrenderer-win32-shipping.exe", "bootstrappackagedgame-win64-shipping.exe"};

// The same for Mac process names.
constexpr std::string_view kMacPrograms[] = {
    "vantle", "vantled", "electron", "quicktime player", "iina", "vlc", "preview", "photos", "safari",
    "google chrome", "firefox", "arc", "microsoft edge", "brave browser", "final cut pro", "logic pro",
    "imovie", "obs", "blender", "keynote", "steam_osx", "steam helper", "finder", "dock", "loginwindow"};

// The same programs' Linux names (the file name of the running executable, a script's
// own for a script): browsers, chat, music and video players, capture and screenshot
// tools (whose screen-grab overlays cover the screen), store clients, editors, viewers
// and the desktop's own shell and file manager.
constexpr std::string_view kLinuxPrograms[] = {
    "chrome", "chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "google-chrome-beta",
    "firefox-bin", "firefox-esr", "msedge", "microsoft-edge", "microsoft-edge-stable", "opera", "brave",
    "brave-browser", "vivaldi", "vivaldi-bin", "zen", "zen-bin", "discord", "discordptb", "discordcanary",
    "spotify", "vlc", "mpv", "totem", "celluloid", "smplayer", "kodi", "kodi.bin", "kodi-x11", "stremio",
    "obs-ffmpeg-mux", "obs-browser-page", "flameshot", "spectacle", "gnome-screenshot", "simplescreenrecorder",
    "slop", "maim", "scrot", "ksnip", "shutter", "kazam", "xfce4-screenshooter", "screengrab", "peek",
    "steam", "itch", "krita", "aseprite", "gimp", "gimp-2.10", "unity", "unityhub", "unrealeditor", "ue4editor", "resolve",
    "kdenlive", "shotcut", "vrserver", "vrcompositor", "vrmonitor", "vrdashboard", "eog", "loupe", "gwenview",
    "shotwell", "evince", "okular", "soffice.bin", "nautilus", "dolphin", "gnome-shell", "plasmashell"};

// Helpers that travel with games and launchers.
constexpr std::string_view kHelperFragments[] = {
    "easyanticheat", "crashreport",   "crashhandler",      "crashpad",       "crashsender",
    "uninstall",     "vc_redist",     "vcredist",          "dxsetup",        "ueprereqsetup",
    "cefsubprocess", "cefprocess",    "webhelper",         "workshopuploader", "steamworksuploader",
    "steamworksuploadtool"};

// The three lists are merged without regard to the platform, so a Mac name such as "preview" is
// refused on Linux and Windows too. A name in two lists, such as "vlc", is simply stored once. The
// views point into string literals, which live as long as the program, so the set can hold them
// without copies.
const std::unordered_set<std::string_view>& named_programs() {
    // Built on the first call and read-only afterwards, so later lookups need no lock.
    static const std::unordered_set<std::string_view> set = [] {
        std::unordered_set<std::string_view> s(std::begin(kWindowsPrograms), std::end(kWindowsPrograms));
        s.insert(std::begin(kMacPrograms), std::end(kMacPrograms));
        s.insert(std::begin(kLinuxPrograms), std::end(kLinuxPrograms));
        return s;
    }();
    return set;
}

// "unins000.exe" and the like: digits only between "unins" and ".exe".
bool is_numbered_uninstaller(std::string_view n) {
    // "unins" and ".exe" take 9 characters together, so this length test leaves at least one
    // character between them. Without it "unins.exe" would give an empty middle, for which all_of
    // returns true. For "unins000.exe", 12 characters long, the middle is substr(5, 3), "000", and
    // the name matches; "unins00a.exe" does not.
    if (n.size() <= 9 || !n.starts_with("unins") || !n.ends_with(".exe")) return false;
    const std::string_view middle = n.substr(5, n.size() - 9);
    return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_denylisted_exe(std::string_view n) {
    if (named_programs().contains(n)) return true;
    // The catalog is asked at each call and not merged into the static set, which is fixed once
    // built.
    if (catalog_says_not_game(n)) return true;
    // The dot is part of the prefix, so "eaanticheat.exe" matches while "eaanticheatx.exe" does
    // not. The fragments below do not cover this spelling: "easyanticheat" is a different string.
    if (n.size() >= 12 && n.starts_with("eaanticheat.")) return true;
    // A fragment counts anywhere in the name, so "mygame-crashhandler64.exe" is refused for
    // "crashhandler". A new fragment must therefore be specific enough not to occur inside the
    // name of a real game.
    for (std::string_view fragment : kHelperFragments)
        if (n.find(fragment) != std::string_view::npos) return true;
    // Needed besides the "uninstall" fragment, which "unins000.exe" does not contain.
    return is_numbered_uninstaller(n);
}

}  // namespace vantle::detection
