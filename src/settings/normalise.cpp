// Range repair of the settings record. The rules run in a fixed order: later ones see
// what earlier ones left (the disk budget reads the repaired video fields, the
// streamer clip length the budgeted buffer, the token rules the feature switches).
#include <algorithm>
#include <cmath>
#include <set>

#include "settings/record.h"
#include "util/text.h"

namespace vantle {

namespace {

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
    // Exact, case-sensitive match; callers that accept other spellings lower the text first.
    return std::find(words.begin(), words.end(), s) != words.end();
}

std::string trimmed(std::string_view s) {
    return std::string(text::trim(s));
}
std::string trimmed_lower(std::string_view s) {
    return text::ascii_lower(text::trim(s));
}

// Limits bytes, where cut_chars limits characters; for text outside ASCII the two give different
// lengths.
void cut_bytes(std::string& s, std::size_t max_bytes) {
    if (s.size() > max_bytes) s = std::string(text::cut_at_boundary(s, max_bytes));
}
void cut_chars(std::string& s, std::size_t max_chars) {
    s = std::string(text::take_chars(s, max_chars));
}

// Both kinds of slash mark a path. Game and exclusion keys are bare executable names, so entries
// with one are dropped rather than shortened.
bool has_slash(std::string_view s) {
    return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

void clamp_opt(std::optional<std::uint32_t>& v, std::uint32_t lo, std::uint32_t hi) {
    // An unset value stays unset, since it carries a meaning of its own, such as a game that
    // follows the global setting.
    if (v) *v = std::clamp(*v, lo, hi);
}

// Kilobits that the 2048 MB buffer budget holds.
constexpr std::uint32_t kBufferBudgetKbit = 16'384'000;

void rebuild_game_recording(Settings& s) {
    GameRecordingMap out;
    for (auto& [raw_key, entry] : s.game_recording) {
        // " Game.EXE " becomes "game.exe", the form video_params_for_game looks up. Two raw keys
        // can fall together here; the later one in map order then replaces the earlier.
        std::string key = trimmed_lower(raw_key);
        if (key.empty() || has_slash(key)) continue;
        GameRecording g = entry;
        g.name = trimmed(g.name);
        cut_chars(g.name, 80);
        clamp_opt(g.fps, 24, 240);
        // 0 is left out of the clamp because it means "no height limit" for this game; raising it
        // to 360 would turn that into the strictest limit.
        if (g.max_resolution_height && *g.max_resolution_height != 0)
            *g.max_resolution_height =
                std::clamp<std::uint32_t>(*g.max_resolution_height, 360, 4320);
        // An entry that overrides nothing is dropped even if it has a name, so it takes none of
        // the 64 places.
        if (!g.fps && !g.quality && !g.max_resolution_height) continue;
        if (out.size() < 64) out.insert_or_assign(std::move(key), std::move(g));
    }
    s.game_recording = std::move(out);
}

void apply_disk_budget(Settings& s) {
    std::uint32_t k = effective_bitrate_kbps(s);
    // The buffer length is one global value, so it has to fit the most demanding game: the highest
    // bitrate among the global settings and every override decides.
    for (const auto& entry : s.game_recording)
        k = std::max(k, effective_bitrate_kbps(video_params_for_game(s, entry.first)));
    // Kilobits divided by kilobits per second give seconds: Ultra at 60 fps is 60000, which allows
    // 273. The bitrate is never below 3000, so the division cannot be by zero.
    const std::uint32_t limit = std::max<std::uint32_t>(kBufferBudgetKbit / k, 15);
    if (s.buffer_seconds > limit) s.buffer_seconds = limit;
}

std::string twitch_channel(std::string_view raw) {
    std::string_view t = text::trim(raw);
    // The query goes first, so that slashes standing before it become trailing ones and are
    // removed next.
    if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    const std::string lower = text::ascii_lower(t);
    std::string_view v = lower;
    std::string_view channel;
    static constexpr std::string_view kSite = "twitch.tv/";
    if (auto at = v.find(kSite); at != std::string_view::npos) {
        const std::string_view rest = v.substr(at + kSite.size());
        const auto parts = text::split(rest, '/');
        // A pop-out chat address has the channel one step further in: a path of
        // popout/Some_Name/chat gives some_name.
        if (!parts.empty() && parts[0] == "popout")
            channel = parts.size() > 1 ? parts[1] : std::string_view();
        else if (!parts.empty())
            channel = parts[0];
    } else {
        // Without the site name, the text after the last slash counts, or the whole text if there
        // is none, so a plain channel name works too.
        const auto slash = v.rfind('/');
        channel = slash == std::string_view::npos ? v : v.substr(slash + 1);
    }
    while (!channel.empty() && (channel.front() == '@' || channel.front() == '#'))
        channel.remove_prefix(1);
    std::string out = text::ascii_lower(channel);
    // A name that is too long or holds other characters is emptied, not cut, because a shortened
    // name could be someone else's channel.
    if (out.size() > 25) return {};
    for (char c : out)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return {};
    return out;
}

// The text up to the first white space, after leading white space.
std::string first_word(std::string_view s) {
    std::string word;
    // Goes by code points, so that white space outside ASCII ends the word as well: " !clip now"
    // gives "!clip".
    for (char32_t c : text::to_u32(text::trim_start(s))) {
        if (text::is_unicode_whitespace(c)) break;
        text::append_utf8(word, c);
    }
    return word;
}

bool is_multikill(std::string_view kind) {
    return kind == "cs2_multikill" || kind == "lol_multikill" || kind == "dota2_multikill" ||
           kind == "wt_multikill";
}

void repair_auto_events(Settings& s) {
    for (std::size_t i = 0; i < kAutoEventKinds; ++i) {
        const std::string_view kind = kAutoEventNames[i];
        // Adds known kinds the record lacks, with their defaults, so that code reading the record
        // after a repair finds an entry for each of them.
        auto it = s.auto_clips_events.find(kind);
        if (it == s.auto_clips_events.end())
            it = s.auto_clips_events.emplace(std::string(kind), default_auto_event_cfg(i)).first;
        // The minimum matters for multikills (2 to 4) and rl_goal (at most 200). For the other
        // known kinds it is forced to 0, whatever was stored.
        std::uint32_t& min = it->second.min;
        if (is_multikill(kind))
            min = std::clamp<std::uint32_t>(min, 2, 4);
        else if (kind == "rl_goal")
            min = std::min<std::uint32_t>(min, 200);
        else
            min = 0;
    }
    // Runs over the whole map, so kinds outside the known list get their times limited too.
    for (auto& [kind, cfg] : s.auto_clips_events) {
        cfg.before = std::clamp<std::uint32_t>(cfg.before, 2, 120);
        cfg.after = std::min<std::uint32_t>(cfg.after, 30);
    }
}

void repair_token(std::string& token, bool feature_on) {
    token = trimmed(token);
    // Tokens of up to 15 characters are replaced, but only while the feature is on; when it is
    // off, a short or empty one stays as it is and no token is made up.
    if (token.size() <= 15 && feature_on) token = random_token();
}

float repair_anchor(float v) {
    // The order settles the odd values: minus infinity ends here as 0, while NaN fails this test
    // and becomes 1 on the next line, as does plus infinity.
    if (v < 0.0f) return 0.0f;
    if (!std::isfinite(v) || v > 1.0f) return 1.0f;
    return v;
}

void repair_custom_games(Settings& s) {
    std::set<std::string> names;
    CustomGameList out;
    for (auto& g : s.custom_games) {
        g.name = trimmed(g.name);
        if (g.name.empty()) continue;
        // Names are compared without regard to case and the first one wins, keeping its own
        // spelling.
        if (!names.insert(text::ascii_lower(g.name)).second) continue;
        std::set<std::string> seen;
        std::vector<std::string> exes;
        for (auto& e : g.executables) {
            std::string k = trimmed_lower(e);
            // The lower-case key serves only to find duplicates; the list keeps the executable as
            // it was written. A game left with no executable is dropped below.
            if (k.empty() || !seen.insert(std::move(k)).second) continue;
            exes.push_back(std::move(e));
        }
        if (exes.empty()) continue;
        g.executables = std::move(exes);
        out.push_back(std::move(g));
    }
    s.custom_games = std::move(out);
}

void repair_excluded(Settings& s) {
    std::set<std::string> seen;
    StringList out;
    for (const auto& e : s.excluded_processes) {
        std::string k = trimmed_lower(e);
        if (k.empty() || has_slash(k) || seen.count(k)) continue;
        seen.insert(k);
        // Unlike the custom games, this list stores the trimmed lower-case key itself, not the
        // original spelling.
        out.push_back(std::move(k));
    }
    s.excluded_processes = std::move(out);
}

}  // namespace

// Repairs the record in place and reports nothing; a caller that must know what changed compares
// values before and after, as load_settings does. It runs at load, again after a migration, and on
// the copy that each save writes.
void settings_normalise(Settings& s) {
    // 1-6: screen recording.
    if (s.screen_mode != "record") s.screen_mode = "replay";
    // 0 is kept as a value of its own. Other rates go to the nearer of the two allowed: 45 gives
    // 30 and 46 gives 60.
    if (s.screen_fps != 0 && s.screen_fps != 30 && s.screen_fps != 60)
        s.screen_fps = s.screen_fps <= 45 ? 30 : 60;
    // An unknown word is cleared rather than replaced by a fixed quality; the two audio switches
    // below treat unknown words the same way.
    if (!enum_from_word<Quality>(s.screen_quality)) s.screen_quality.clear();
    if (s.screen_desktop_audio != "on" && s.screen_desktop_audio != "off")
        s.screen_desktop_audio.clear();
    if (s.screen_microphone != "on" && s.screen_microphone != "off") s.screen_microphone.clear();
    // An overlong mode falls back to "last" instead of being cut, since half a value would no
    // longer name the same thing.
    if (s.screen_target_mode.size() > 64 || text::trim(s.screen_target_mode).empty() ||
        text::has_control(s.screen_target_mode))
        s.screen_target_mode = "last";
    // 7-9.
    s.low_disk_folder = trimmed(s.low_disk_folder);
    if (!one_of(s.overlay_size, kOverlaySizes)) s.overlay_size = "normal";
    if (!one_of(s.overlay_timer, kOverlayTimers)) s.overlay_timer = "edge";
    // 10-19.
    s.buffer_seconds = std::clamp<std::uint32_t>(s.buffer_seconds, 15, 600);
    s.sound_volume = std::min<std::uint32_t>(s.sound_volume, 100);
    s.recycle_days = std::min<std::uint32_t>(s.recycle_days, 90);
    cut_chars(s.voice_clip_phrases, 300);
    if (s.long_buffer_minutes != 0) {
        const std::uint32_t m = s.long_buffer_minutes;
        // Rounds up to the next step, so nobody gets less than they asked for up to the top step:
        // 25 gives 30 and 61 gives 120. 0 is skipped above and stays 0.
        s.long_buffer_minutes = m <= 10 ? 10 : m <= 20 ? 20 : m <= 30 ? 30 : m <= 60 ? 60 : 120;
    }
    s.auto_clips_wt_name = trimmed(s.auto_clips_wt_name);
    cut_chars(s.auto_clips_wt_name, 40);
    s.microphone_gate_db = std::clamp<std::int32_t>(s.microphone_gate_db, -70, -20);
    s.microphone_gain_db = std::clamp<std::int32_t>(s.microphone_gain_db, 0, 24);
    s.fps = std::clamp<std::uint32_t>(s.fps, 24, 240);
    clamp_opt(s.max_resolution_height, 360, 4320);
    s.custom_bitrate_kbps = std::clamp<std::uint32_t>(s.custom_bitrate_kbps, 3000, 100000);
    // 20-21: per-game overrides, then the buffer's disk budget over all of them.
    rebuild_game_recording(s);
    // Must come after the clamps of frame rate, height, custom bitrate and buffer, and after the
    // overrides are rebuilt, because the bitrates are computed from all of these. It can only
    // shorten the buffer.
    apply_disk_budget(s);
    // 22-28: streamer mode.
    s.streamer_twitch_channel = twitch_channel(s.streamer_twitch_channel);
    {
        std::string word = first_word(s.streamer_clip_command_text);
        cut_bytes(word, 32);
        // A blank command falls back to the default, so the chat command is never empty.
        s.streamer_clip_command_text = word.empty() ? std::string("!clip") : std::move(word);
    }
    s.streamer_marker_hotkey = trimmed(s.streamer_marker_hotkey);
    s.streamer_cooldown_seconds = std::clamp<std::uint32_t>(s.streamer_cooldown_seconds, 10, 600);
    s.streamer_session_limit =
        s.streamer_session_limit == 0 ? 1 : std::min<std::uint32_t>(s.streamer_session_limit, 200);
    // A clip cannot be longer than the buffer it is taken from: with a 45-second buffer, 60
    // becomes 45. Under 10 seconds it is raised to 10.
    s.streamer_clip_seconds =
        s.streamer_clip_seconds < 10
            ? 10
            : std::min(s.streamer_clip_seconds, std::max<std::uint32_t>(10, s.buffer_seconds));
    s.streamer_min_score = std::min<std::uint32_t>(s.streamer_min_score, 100);
    // 29-31: ports and limits.
    s.local_api_port = std::clamp<std::uint32_t>(s.local_api_port, 1024, 65535);
    s.obs_ws_port = s.obs_ws_port == 0 ? 1 : std::min<std::uint32_t>(s.obs_ws_port, 65535);
    s.auto_clips_session_limit = s.auto_clips_session_limit == 0
                                     ? 1
                                     : std::min<std::uint32_t>(s.auto_clips_session_limit, 200);
    s.auto_clips_gsi_port = std::clamp<std::uint32_t>(s.auto_clips_gsi_port, 1024, 65535);
    // 32-34.
    repair_auto_events(s);
    // The game-state token goes into the games' config files between quotes: a stored
    // one with other characters (a quote, a line break) is replaced too.
    repair_token(s.auto_clips_gsi_token, s.auto_clips_cs2 || s.auto_clips_dota2);
    // repair_token checks only the length. This second test also replaces a long token with
    // anything but lower-case hex digits, and is skipped while both games are off.
    if ((s.auto_clips_cs2 || s.auto_clips_dota2) && !usable_gsi_token(s.auto_clips_gsi_token))
        s.auto_clips_gsi_token = random_token();
    repair_token(s.local_api_token, s.local_api_enabled);
    // 35-40: overlays, watermark, editor.
    s.input_overlay_scale = std::clamp<std::uint32_t>(s.input_overlay_scale, 25, 200);
    s.watermark_scale = std::clamp<std::uint32_t>(s.watermark_scale, 2, 100);
    s.watermark_opacity = std::clamp<std::uint32_t>(s.watermark_opacity, 5, 100);
    s.editor_game_volume = std::min<std::uint32_t>(s.editor_game_volume, 200);
    s.editor_desktop_volume = std::min<std::uint32_t>(s.editor_desktop_volume, 200);
    s.editor_mic_volume = std::min<std::uint32_t>(s.editor_mic_volume, 200);
    s.watermark_anchor_x = repair_anchor(s.watermark_anchor_x);
    s.watermark_anchor_y = repair_anchor(s.watermark_anchor_y);
    // An invalid colour becomes empty; a valid one is stored in lower case with its leading #.
    s.input_overlay_color = normalise_colour(s.input_overlay_color);
    s.input_overlay_border_color = normalise_colour(s.input_overlay_border_color);
    s.input_overlay_glow = std::min<std::uint32_t>(s.input_overlay_glow, 100);
    s.input_overlay_opacity = std::clamp<std::uint32_t>(s.input_overlay_opacity, 20, 100);
    // 41-44.
    cut_bytes(s.webcam_device, 512);
    // Trimmed after the cut, so that a cut ending on a space leaves no trailing blank.
    s.webcam_device = trimmed(s.webcam_device);
    s.app_icon = trimmed_lower(s.app_icon);
    // Compared only after trimming and lowering, so "Dark " still counts as "dark"; the captions
    // fields below follow the same order.
    if (!one_of(s.app_icon, kAppIcons)) s.app_icon = "dark";
    s.captions_model = trimmed_lower(s.captions_model);
    if (!one_of(s.captions_model, kCaptionModels)) s.captions_model = "base";
    s.captions_language = trimmed_lower(s.captions_language);
    if (!one_of(s.captions_language, kCaptionLanguages)) s.captions_language = "auto";
    // 45: length caps.
    cut_bytes(s.discord_webhook_url, 256);
    cut_bytes(s.discord_template_recording, 256);
    cut_bytes(s.discord_template_saving, 256);
    cut_bytes(s.discord_template_idle, 256);
    cut_bytes(s.clip_filename_template, 120);
    // 46-47: game lists.
    repair_custom_games(s);
    repair_excluded(s);
}

}  // namespace vantle
