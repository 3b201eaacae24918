// Range repair and the derived values (bitrate in single precision, per-game values,
// tokens, colours).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "settings/record.h"

namespace vantle {
namespace {

// The argument is taken by value and only that copy is repaired, so a test's own Settings keeps
// its raw input. Tests can therefore change one field, repair again, and not see earlier repairs
// build up.
Settings normalised(Settings s) {
    settings_normalise(s);
    return s;
}

// Above 60 fps a rate grows with the square root of fps / 60 and the fraction is dropped: Medium
// at 144 fps is 15,000 × √2.4 = 23,237. Only Auto also shrinks below 60 fps and follows the
// height; Low stays at 6,000 for 24 and 30 fps, and at 4320 lines it gets the same square-root
// factor as at any height.
TEST(Bitrate, ReferenceTable) {
    struct Row {
        Quality q;
        std::uint32_t fps;
        std::optional<std::uint32_t> height;
        std::uint32_t kbps;
    };
    // Several rows sit on the limits. Auto at 100 lines is lifted to 3,000, and Ultra at 120 fps
    // would be about 84,852 but stops at 80,000. The row with the largest 32-bit fps checks that a
    // huge factor still ends at the cap and does not wrap round. No height gives the same Auto
    // rate as 1080 lines.
    const std::vector<Row> rows = {
        {Quality::Auto, 60, std::nullopt, 13474},
        {Quality::Auto, 30, std::nullopt, 9527},
        {Quality::Auto, 60, 720, 5986},
        {Quality::Auto, 30, 720, 4232},
        {Quality::Auto, 24, 360, 3000},
        {Quality::Auto, 60, 1440, 23959},
        {Quality::Auto, 120, 1440, 33883},
        {Quality::Auto, 60, 2160, 53911},
        {Quality::Auto, 60, 4320, 80000},
        {Quality::Auto, 24, 1080, 8521},
        {Quality::Auto, 24, std::nullopt, 8521},
        {Quality::Auto, 60, 100, 3000},
        {Quality::Low, 30, 720, 6000},
        {Quality::Low, 60, std::nullopt, 6000},
        {Quality::Low, 24, 1080, 6000},
        {Quality::Low, 120, 4320, 8485},
        {Quality::Medium, 60, 1080, 15000},
        {Quality::Medium, 144, 1080, 23237},
        {Quality::High, 144, 1080, 46475},
        {Quality::Ultra, 60, 1080, 60000},
        {Quality::Ultra, 120, 1080, 80000},
        {Quality::Ultra, 240, 1080, 80000},
        {Quality::Ultra, 4294967295u, 1080, 80000},
    };
    for (const auto& r : rows) {
        Settings s;
        s.quality = r.q;
        s.fps = r.fps;
        s.max_resolution_height = r.height;
        EXPECT_EQ(effective_bitrate_kbps(s), r.kbps)
            << enum_word(r.q) << " " << r.fps << " " << r.height.value_or(0);
    }
    // A custom rate ignores fps and is only held between 3,000 and 100,000 kbps, so its ceiling is
    // higher than the 80,000 of the presets. The limits apply here even though settings_normalise
    // has not run on this record.
    Settings s;
    s.quality = Quality::Custom;
    for (auto [custom, want] :
         {std::pair<std::uint32_t, std::uint32_t>{500, 3000}, {200000, 100000}, {42000, 42000}}) {
        s.custom_bitrate_kbps = custom;
        for (std::uint32_t fps : {24u, 60u, 240u}) {
            s.fps = fps;
            EXPECT_EQ(effective_bitrate_kbps(s), want);
        }
    }
}

TEST(SettingsForGame, AppliesTheGamesOverrides) {
    Settings s;
    s.quality = Quality::Auto;
    s.fps = 60;
    s.max_resolution_height = 720;
    // The members are name, fps, quality and height in that order. An empty optional means the
    // game keeps the general setting, which differs from a height of 0.
    s.game_recording["game.exe"] = GameRecording{"Game", std::nullopt, std::nullopt, 0};
    s.game_recording["fast.exe"] = GameRecording{"", 144, Quality::High, std::nullopt};
    // Height 0 means no cap for that game: its auto rate is computed at 1080.
    EXPECT_EQ(effective_bitrate_kbps(settings_for_game(s, "game.exe")), 13474u);
    // The lookup ignores letter case but does not trim: the next check asks for the name with a
    // leading space, finds no entry and keeps the general cap of 720.
    EXPECT_FALSE(settings_for_game(s, "GAME.EXE").max_resolution_height);
    EXPECT_EQ(settings_for_game(s, " game.exe").max_resolution_height,
              std::optional<std::uint32_t>(720));
    const Settings fast = settings_for_game(s, "Fast.exe");
    EXPECT_EQ(fast.fps, 144u);
    EXPECT_EQ(fast.quality, Quality::High);
    // fast.exe has no height of its own, so the general 720 stays. It does not change the rate
    // below, because High at 144 fps is 30,000 × √2.4 = 46,475 whatever the height.
    EXPECT_EQ(fast.max_resolution_height, std::optional<std::uint32_t>(720));
    EXPECT_EQ(effective_bitrate_kbps(fast), 46475u);
    EXPECT_EQ(settings_for_game(s, "other.exe"), s);
}

TEST(Tokens, RandomAndColours) {
    const std::string a = random_token(), b = random_token();
    // A token is exactly 32 lower-case hex digits. The anchors and the fixed count refuse a longer
    // or shorter one.
    const std::regex hex32("^[0-9a-f]{32}$");
    EXPECT_TRUE(std::regex_match(a, hex32)) << a;
    EXPECT_TRUE(std::regex_match(b, hex32)) << b;
    EXPECT_NE(a, b);
    // A colour is trimmed and lower-cased, then must be # and exactly six hex digits. Anything
    // else gives an empty string, not an error: the short form #abc, a misplaced # and the g in
    // the last sample all end that way.
    EXPECT_EQ(normalise_colour(" #A1b2C3 "), "#a1b2c3");
    for (std::string_view bad : {"", "#abc", "red", "#a1b2c3d4", "a1b2c3#", "#a1b2cg"})
        EXPECT_EQ(normalise_colour(bad), "") << bad;
}

// The buffer is first held to 15 to 600 seconds, then shortened so that its size at the effective
// bitrate stays within one budget. At the default medium rate, 600 seconds is 15,000 × 600 =
// 9,000,000 kilobits and fits, so the second check sees the plain limit of 600.
TEST(Normalise, BufferAndDiskBudget) {
    Settings s;
    s.buffer_seconds = 5;
    EXPECT_EQ(normalised(s).buffer_seconds, 15u);
    s.buffer_seconds = 100000;
    EXPECT_EQ(normalised(s).buffer_seconds, 600u);
    s.quality = Quality::Ultra;  // 60,000 kbps at 60 fps
    s.buffer_seconds = 600;
    // 60,000 kbps × 273 s is 16,380,000 kilobits, about 2 GB; one more second would be over the
    // budget. The same budget gives 163 seconds at 100,000 kbps and 204 at 80,000.
    EXPECT_EQ(normalised(s).buffer_seconds, 273u);
    s.quality = Quality::Custom;
    s.custom_bitrate_kbps = 100000;
    EXPECT_EQ(normalised(s).buffer_seconds, 163u);
    // One game at ultra 120 fps (80,000 kbps) lowers the buffer for all games.
    Settings g;
    g.buffer_seconds = 600;
    // The general settings here are the defaults, for which 600 seconds would fit. The budget
    // therefore has to look at the highest rate among the general settings and the per-game
    // entries.
    g.game_recording["game.exe"] = GameRecording{"", 120, Quality::Ultra, std::nullopt};
    EXPECT_EQ(normalised(g).buffer_seconds, 204u);
    // The streamer clip follows the budgeted buffer.
    g.streamer_clip_seconds = 500;
    // This needs the buffer to be budgeted before the clip length is limited. In the other order
    // the clip would be compared with 600 and stay at 500, longer than the buffer that holds it.
    EXPECT_EQ(normalised(g).streamer_clip_seconds, 204u);
}

// Keys are trimmed and lower-cased, and values are held to their ranges. An entry is dropped when
// it overrides nothing, as none.exe with only a name, or when its key is a path, so three of the
// five remain.
TEST(Normalise, GameRecordingRebuild) {
    Settings s;
    s.game_recording[" GAME.EXE "] = GameRecording{"  Name  ", 500, std::nullopt, std::nullopt};
    s.game_recording["none.exe"] = GameRecording{"x", std::nullopt, std::nullopt, std::nullopt};
    s.game_recording["C:/games/a.exe"] = GameRecording{"", 60, std::nullopt, std::nullopt};
    s.game_recording["b.exe"] = GameRecording{"", std::nullopt, std::nullopt, 100};
    // 0 is kept as it is and not lifted to 360 like the 100 above, because for a game it is a real
    // choice that removes the cap.
    s.game_recording["c.exe"] = GameRecording{"", std::nullopt, std::nullopt, 0};
    const Settings n = normalised(s);
    ASSERT_EQ(n.game_recording.size(), 3u);
    EXPECT_EQ(n.game_recording.at("game.exe"),
              (GameRecording{"Name", 240, std::nullopt, std::nullopt}));
    EXPECT_EQ(n.game_recording.at("b.exe").max_resolution_height,
              std::optional<std::uint32_t>(360));
    EXPECT_EQ(n.game_recording.at("c.exe").max_resolution_height, std::optional<std::uint32_t>(0));

    Settings many;
    // Seventy distinct valid entries, g100.exe to g169.exe, go in, so the drop to 64 can only come
    // from the limit on the number of entries.
    for (int i = 0; i < 70; ++i)
        many.game_recording["g" + std::to_string(100 + i) + ".exe"] =
            GameRecording{"", 60, std::nullopt, std::nullopt};
    EXPECT_EQ(normalised(many).game_recording.size(), 64u);
    // Two keys equal after trimming and lower-casing: the later one's value wins.
    Settings twice;
    twice.game_recording["A.exe"] = GameRecording{"", 30, std::nullopt, std::nullopt};
    twice.game_recording["a.exe"] = GameRecording{"", 50, std::nullopt, std::nullopt};
    EXPECT_EQ(normalised(twice).game_recording.at("a.exe").fps, std::optional<std::uint32_t>(50));
}

TEST(Normalise, StreamerFields) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A channel may be given as a link, with @ or #, or as a bare name, and comes out lower-cased.
    // A name with a dash or a space, or one of 26 letters, is emptied and not cut down, since a
    // shortened name could belong to another channel.
    for (const Case& c : std::vector<Case>{
             {"https://www.twitch.tv/popout/SomeName42/chat?popout=", "somename42"},
             {"https://www.twitch.tv/popout/", ""},
             {"https://www.twitch.tv/Streamer/videos?filter=all", "streamer"},
             {"  @CapsName ", "capsname"},
             {"#chan_1", "chan_1"},
             {"has-dash", ""},
             {"has space", ""},
             {"example.com/user/abc", "abc"},
             {"abcdefghijklmnopqrstuvwxyz", ""},
         }) {
        Settings s;
        s.streamer_twitch_channel = c.in;
        EXPECT_EQ(normalised(s).streamer_twitch_channel, c.out) << c.in;
    }
    Settings s;
    // Only the first word of a command is kept. A blank one falls back to !clip, and a long one is
    // cut to 32 characters.
    s.streamer_clip_command_text = "   !hi   second";
    EXPECT_EQ(normalised(s).streamer_clip_command_text, "!hi");
    s.streamer_clip_command_text = "    ";
    EXPECT_EQ(normalised(s).streamer_clip_command_text, "!clip");
    s.streamer_clip_command_text = std::string(40, 'x');
    EXPECT_EQ(normalised(s).streamer_clip_command_text, std::string(32, 'x'));
    s.streamer_session_limit = 0;
    s.streamer_cooldown_seconds = 1;
    s.streamer_clip_seconds = 3;
    s.streamer_min_score = 500;
    const Settings n = normalised(s);
    EXPECT_EQ(n.streamer_session_limit, 1u);
    EXPECT_EQ(n.streamer_cooldown_seconds, 10u);
    EXPECT_EQ(n.streamer_clip_seconds, 10u);
    EXPECT_EQ(n.streamer_min_score, 100u);
}

TEST(Normalise, RangesAndWordLists) {
    Settings s;
    s.long_buffer_minutes = 45;
    s.obs_ws_port = 0;
    s.local_api_port = 80;
    s.auto_clips_gsi_port = 70000;
    // The gate is held to -70 to -20 dB, so both -100 here and 0 further down are moved. The gain
    // has its own lower limit of 0.
    s.microphone_gate_db = -100;
    s.microphone_gain_db = -3;
    s.watermark_anchor_x = -0.5f;
    s.watermark_anchor_y = 7.0f;
    s.captions_language = " EN ";
    s.captions_model = "Large";
    s.app_icon = " NEON";
    s.screen_mode = "Record";
    s.screen_fps = 44;
    s.screen_quality = "HIGH";
    s.screen_desktop_audio = "off";
    s.screen_microphone = "yes";
    // The hex escape ends before the w, which is not a hex digit, so this is one control character
    // followed by the word. The trimming does not rescue it, and the field falls back to last.
    s.screen_target_mode = "\x01window";
    s.overlay_size = "huge";
    s.overlay_timer = "ring";
    s.fps = 500;
    s.max_resolution_height = 100;
    s.custom_bitrate_kbps = 1;
    s.sound_volume = 150;
    s.recycle_days = 365;
    s.input_overlay_color = " #ABCDEF";
    s.input_overlay_border_color = "blue";
    s.editor_mic_volume = 900;
    Settings n = normalised(s);
    EXPECT_EQ(n.long_buffer_minutes, 60u);
    EXPECT_EQ(n.obs_ws_port, 1u);
    EXPECT_EQ(n.local_api_port, 1024u);
    EXPECT_EQ(n.auto_clips_gsi_port, 65535u);
    EXPECT_EQ(n.microphone_gate_db, -70);
    EXPECT_EQ(n.microphone_gain_db, 0);
    EXPECT_EQ(n.watermark_anchor_x, 0.0f);
    EXPECT_EQ(n.watermark_anchor_y, 1.0f);
    EXPECT_EQ(n.captions_language, "en");
    EXPECT_EQ(n.captions_model, "base");
    EXPECT_EQ(n.app_icon, "neon");
    EXPECT_EQ(n.screen_mode, "replay");
    EXPECT_EQ(n.screen_fps, 30u);
    // Word fields do not all treat case alike: NEON is lower-cased and kept, while HIGH here is
    // replaced by the empty string.
    EXPECT_EQ(n.screen_quality, "");
    EXPECT_EQ(n.screen_desktop_audio, "off");
    EXPECT_EQ(n.screen_microphone, "");
    EXPECT_EQ(n.screen_target_mode, "last");
    EXPECT_EQ(n.overlay_size, "normal");
    EXPECT_EQ(n.overlay_timer, "ring");
    EXPECT_EQ(n.fps, 240u);
    EXPECT_EQ(n.max_resolution_height, std::optional<std::uint32_t>(360));
    EXPECT_EQ(n.custom_bitrate_kbps, 3000u);
    EXPECT_EQ(n.sound_volume, 100u);
    EXPECT_EQ(n.recycle_days, 90u);
    EXPECT_EQ(n.input_overlay_color, "#abcdef");
    EXPECT_EQ(n.input_overlay_border_color, "");
    EXPECT_EQ(n.editor_mic_volume, 200u);

    struct Minutes {
        std::uint32_t in, out;
    };
    // Long buffer lengths go up to the next of 10, 20, 30, 60 and 120 minutes, so 11 becomes 20
    // and 61 becomes 120. 0 stays 0 and is not lifted to 10.
    for (auto m : {Minutes{0, 0}, Minutes{1, 10}, Minutes{11, 20}, Minutes{30, 30},
                   Minutes{61, 120}, Minutes{100000, 120}}) {
        Settings l;
        l.long_buffer_minutes = m.in;
        EXPECT_EQ(normalised(l).long_buffer_minutes, m.out) << m.in;
    }
    s = Settings{};
    s.obs_ws_port = 80;
    s.microphone_gate_db = 0;
    s.captions_language = "english";
    // NaN compares false with every limit, so an ordinary range check could let it through. It
    // needs its own case, which gives 1.0.
    s.watermark_anchor_x = std::numeric_limits<float>::quiet_NaN();
    // Screen fps goes to the nearer of 30 and 60: 44 above became 30 and 46 becomes 60.
    s.screen_fps = 46;
    n = normalised(s);
    EXPECT_EQ(n.obs_ws_port, 80u);
    EXPECT_EQ(n.microphone_gate_db, -20);
    EXPECT_EQ(n.captions_language, "auto");
    EXPECT_EQ(n.watermark_anchor_x, 1.0f);
    EXPECT_EQ(n.screen_fps, 60u);
}

TEST(Normalise, TextCaps) {
    Settings s;
    for (int i = 0; i < 310; ++i) s.voice_clip_phrases += "é";
    // Trimming must come before cutting. Cutting this text to 40 bytes first would keep the two
    // leading spaces and leave only 38 letters.
    s.auto_clips_wt_name = "  " + std::string(50, 'w') + " ";
    // The two-byte character fills bytes 256 and 257, so a cut at 256 bytes would split it. The
    // whole character is dropped instead.
    s.discord_webhook_url = std::string(255, 'u') + "é";
    s.clip_filename_template = std::string(130, 't');
    s.webcam_device = " cam ";
    s.low_disk_folder = "\t/spare ";
    const Settings n = normalised(s);
    EXPECT_EQ(n.voice_clip_phrases.size(), 600u);  // 300 two-byte characters
    EXPECT_EQ(n.auto_clips_wt_name, std::string(40, 'w'));
    EXPECT_EQ(n.discord_webhook_url, std::string(255, 'u'));  // never half a character
    EXPECT_EQ(n.clip_filename_template.size(), 120u);
    EXPECT_EQ(n.webcam_device, "cam");
    EXPECT_EQ(n.low_disk_folder, "/spare");
}

TEST(Normalise, Tokens) {
    Settings s;
    // With the local API off an empty token stays empty. Turning the API on is what makes one.
    EXPECT_EQ(normalised(s).local_api_token, "");
    s.local_api_enabled = true;
    const std::string made = normalised(s).local_api_token;
    EXPECT_EQ(made.size(), 32u);
    s.local_api_token = " 0123456789abcdef ";  // 16 bytes after trimming: kept
    EXPECT_EQ(normalised(s).local_api_token, "0123456789abcdef");
    s.auto_clips_gsi_token = "short";
    // A short token is left alone while no game that needs it is on. Once auto_clips_dota2 is set,
    // the same text is replaced by a made token.
    EXPECT_EQ(normalised(s).auto_clips_gsi_token, "short");
    s.auto_clips_dota2 = true;
    EXPECT_EQ(normalised(s).auto_clips_gsi_token.size(), 32u);
    // The game-state token goes between quotes into the games' config files: only the
    // characters a made token has are kept, anything else is made anew.
    struct Case {
        const char* stored;
        bool kept;
    };
    for (const Case& c : {Case{" 0123456789abcdef ", true}, Case{"0123456789abcdef\"x\"", false},
                          Case{"0123456789abcdef\nx", false}, Case{"0123456789ABCDEF", false},
                          Case{"0123456789abcdef\\", false}, Case{"0123456789abcdefghij", false}}) {
        SCOPED_TRACE(c.stored);
        s.auto_clips_gsi_token = c.stored;
        const std::string after = normalised(s).auto_clips_gsi_token;
        if (c.kept) {
            EXPECT_EQ(after, "0123456789abcdef");
        } else {
            EXPECT_EQ(after.size(), 32u);
            EXPECT_TRUE(usable_gsi_token(after));
        }
    }
}

TEST(Normalise, AutoClipEvents) {
    Settings s;
    s.auto_clips_events.clear();
    // The members are on, seconds before, seconds after and min. The times are held to 2 to 120
    // and 2 to 30, and min has a limit for each kind: 0 for cs2_kill, 4 for cs2_multikill and 200
    // for rl_goal.
    s.auto_clips_events["cs2_kill"] = AutoEventCfg{true, 1, 99, 7};
    s.auto_clips_events["cs2_multikill"] = AutoEventCfg{true, 500, 5, 9};
    s.auto_clips_events["rl_goal"] = AutoEventCfg{true, 10, 5, 300};
    s.auto_clips_events["custom_kind"] = AutoEventCfg{false, 0, 40, 5};
    const Settings n = normalised(s);
    // Only four entries were given; the kinds that were absent are filled in with their defaults,
    // as lol_multikill shows. The unknown custom_kind is kept, with its times repaired and its min
    // untouched.
    EXPECT_EQ(n.auto_clips_events.size(), 47u);
    EXPECT_EQ(n.auto_clips_events.at("cs2_kill"), (AutoEventCfg{true, 2, 30, 0}));
    EXPECT_EQ(n.auto_clips_events.at("cs2_multikill"), (AutoEventCfg{true, 120, 5, 4}));
    EXPECT_EQ(n.auto_clips_events.at("rl_goal").min, 200u);
    EXPECT_EQ(n.auto_clips_events.at("custom_kind"), (AutoEventCfg{false, 2, 30, 5}));
    EXPECT_EQ(n.auto_clips_events.at("lol_multikill"), (AutoEventCfg{true, 12, 3, 2}));
}

TEST(Normalise, GameLists) {
    Settings s;
    // Names and executables are compared without case, and the first spelling is kept. A repeated
    // name is dropped, not merged, so x.exe is lost. EMPTY goes too although it has an executable:
    // the earlier Empty had already taken the name before it was dropped for having none.
    s.custom_games = {
        CustomGame{" Fake Game ", {"Fake.exe", " fake.EXE ", "", "other.exe"}},
        CustomGame{"fake game", {"x.exe"}},
        CustomGame{"  ", {"y.exe"}},
        CustomGame{"Empty", {" ", ""}},
        CustomGame{"EMPTY", {"z.exe"}},
    };
    // Excluded processes are lower-cased, unlike the executables of custom games. Entries with a
    // slash or backslash are dropped, but a name without .exe is kept.
    s.excluded_processes = {" Steam.EXE", "steam.exe", "", "C:\\x.exe", "a/b", "discord"};
    const Settings n = normalised(s);
    EXPECT_EQ(n.custom_games, (CustomGameList{CustomGame{"Fake Game", {"Fake.exe", "other.exe"}}}));
    EXPECT_EQ(n.excluded_processes, (StringList{"steam.exe", "discord"}));
}

TEST(Normalise, IsIdempotent) {
    Settings s;
    s.buffer_seconds = 600;
    s.quality = Quality::Auto;
    s.fps = 144;
    s.max_resolution_height = 2160;
    s.local_api_enabled = true;
    s.auto_clips_cs2 = true;
    s.streamer_twitch_channel = "twitch.tv/Someone";
    s.game_recording[" X.exe"] = GameRecording{" x ", 30, Quality::Ultra, 0};
    s.custom_games = {CustomGame{" A ", {" a.exe"}}};
    // The first pass makes random tokens and shortens the buffer. The second pass must accept
    // those tokens and must not shorten the buffer again, or saved settings would change each time
    // they are repaired.
    const Settings once = normalised(s);
    EXPECT_EQ(normalised(once), once);
    EXPECT_EQ(normalised(settings_default()), settings_default());
}

}  // namespace
}  // namespace vantle
