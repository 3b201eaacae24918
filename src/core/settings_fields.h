// The one list of the settings fields, in declaration order (the key order of
// `settings.json` and the element order of the array form).
//
//   X(type, key, default, required)
//
// Everything that walks the fields (the record, the readers from text and from a
// value, the file writer, the value writer, the key table) expands this list, so a
// field cannot be added to one of them and forgotten in another.
//
// `required` fields have no missing-key value: a reader fails when they are absent.
// Every other absent field takes its default here, except `settings_version`, which
// reads as 0 (a file written before the key existed is migrated from version 0).
#pragma once

// clang-format off
#define VANTLE_SETTINGS_FIELDS(X) \
    X(std::uint32_t, settings_version, 5u, false) /* 0 */ \
    X(std::string, hotkey, "F8", true) /* 1 */ \
    X(std::string, secondary_hotkey, "", false) /* 2 */ \
    X(std::uint32_t, hotkey_seconds, 0u, false) /* 3 */ \
    X(std::uint32_t, secondary_hotkey_seconds, 0u, false) /* 4 */ \
    X(std::string, third_hotkey, "", false) /* 5 */ \
    X(std::uint32_t, third_hotkey_seconds, 0u, false) /* 6 */ \
    X(std::string, fourth_hotkey, "", false) /* 7 */ \
    X(std::uint32_t, fourth_hotkey_seconds, 0u, false) /* 8 */ \
    X(std::string, bookmark_hotkey, "", false) /* 9 */ \
    X(std::string, mic_mute_hotkey, "", false) /* 10 */ \
    X(bool, hotkey_passthrough, false, false) /* 11 */ \
    X(std::uint32_t, buffer_seconds, 60u, true) /* 12 */ \
    X(std::uint32_t, long_buffer_minutes, 0u, false) /* 13 */ \
    X(std::string, output_dir, "", true) /* 14 */ \
    X(std::string, low_disk_folder, "", false) /* 15 */ \
    X(std::string, screenshot_dir, "", false) /* 16 */ \
    X(Quality, quality, Quality::Medium, true) /* 17 */ \
    X(std::uint32_t, custom_bitrate_kbps, 30000u, false) /* 18 */ \
    X(std::uint32_t, fps, 60u, true) /* 19 */ \
    X(OptU32, max_resolution_height, OptU32{1080}, false) /* 20 */ \
    X(bool, game_detection_enabled, true, false) /* 21 */ \
    X(bool, start_on_boot, true, false) /* 22 */ \
    X(bool, start_minimized, false, false) /* 23 */ \
    X(bool, quit_on_close, false, false) /* 24 */ \
    X(bool, session_record_auto, false, false) /* 25 */ \
    X(std::string, session_hotkey, "", false) /* 26 */ \
    X(std::string, screen_hotkey, "", false) /* 27 */ \
    X(std::string, screen_mode, "replay", false) /* 28 */ \
    X(bool, screen_cursor, true, false) /* 29 */ \
    X(bool, screen_border, true, false) /* 30 */ \
    X(bool, screen_hide_vantle, true, false) /* 31 */ \
    X(std::uint32_t, screen_fps, 0u, false) /* 32 */ \
    X(std::string, screen_quality, "", false) /* 33 */ \
    X(std::string, screen_desktop_audio, "", false) /* 34 */ \
    X(std::string, screen_microphone, "", false) /* 35 */ \
    X(std::string, screen_target_mode, "last", false) /* 36 */ \
    X(OptRemembered, screen_last, std::nullopt, false) /* 37 */ \
    X(bool, screen_game_takeover, true, false) /* 38 */ \
    X(bool, screen_on_start, false, false) /* 39 */ \
    X(bool, desktop_audio_enabled, true, false) /* 40 */ \
    X(bool, microphone_enabled, true, false) /* 41 */ \
    X(std::string, microphone_device, "", false) /* 42 */ \
    X(bool, push_to_talk_enabled, false, false) /* 43 */ \
    X(std::string, push_to_talk_key, "", false) /* 44 */ \
    X(bool, microphone_mono, false, false) /* 45 */ \
    X(bool, microphone_noise_suppression, false, false) /* 46 */ \
    X(std::int32_t, microphone_gain_db, 0, false) /* 47 */ \
    X(bool, microphone_noise_gate, false, false) /* 48 */ \
    X(std::int32_t, microphone_gate_db, -45, false) /* 49 */ \
    X(bool, microphone_limiter, false, false) /* 50 */ \
    X(bool, audio_normalization_enabled, false, false) /* 51 */ \
    X(bool, discord_rpc_enabled, true, false) /* 52 */ \
    X(std::string, discord_template_recording, "", false) /* 53 */ \
    X(std::string, discord_template_saving, "", false) /* 54 */ \
    X(std::string, discord_template_idle, "", false) /* 55 */ \
    X(bool, notifications_enabled, true, false) /* 56 */ \
    X(bool, output_per_game, false, false) /* 57 */ \
    X(CustomGameList, custom_games, {}, false) /* 58 */ \
    X(GameRecordingMap, game_recording, {}, false) /* 59 */ \
    X(StringList, excluded_processes, {}, false) /* 60 */ \
    X(ClipDateFormat, clip_name_date_format, ClipDateFormat::Ymd, false) /* 61 */ \
    X(bool, auto_copy_share_link, true, false) /* 62 */ \
    X(ShareVisibility, default_share_visibility, ShareVisibility::Public, false) /* 63 */ \
    X(bool, hours_on_profile, false, false) /* 64 */ \
    X(bool, share_game_fixes, true, false) /* 65 */ \
    X(bool, share_capture_health, true, false) /* 66 */ \
    X(bool, clip_name_context, true, false) /* 67 */ \
    X(bool, voice_clip_enabled, false, false) /* 68 */ \
    X(std::string, voice_clip_phrases, "", false) /* 69 */ \
    X(std::uint32_t, sound_volume, 100u, false) /* 70 */ \
    X(bool, sound_clip_saved, true, false) /* 71 */ \
    X(bool, sound_screenshot, true, false) /* 72 */ \
    X(bool, sound_auto_clip, true, false) /* 73 */ \
    X(bool, sound_disk_full, true, false) /* 74 */ \
    X(bool, sound_game_session, false, false) /* 75 */ \
    X(bool, settings_backup_auto, false, false) /* 76 */ \
    X(OptU32, retention_days, std::nullopt, false) /* 77 */ \
    X(OptU32, max_disk_usage_gb, std::nullopt, false) /* 78 */ \
    X(std::uint32_t, recycle_days, 3u, false) /* 79 */ \
    X(Corner, overlay_position, Corner::BottomRight, false) /* 80 */ \
    X(OptString, overlay_monitor, std::nullopt, false) /* 81 */ \
    X(OverlayArt, overlay_art, OverlayArt::Color, false) /* 82 */ \
    X(std::string, overlay_size, "normal", false) /* 83 */ \
    X(std::string, overlay_timer, "edge", false) /* 84 */ \
    X(bool, input_overlay_enabled, false, false) /* 85 */ \
    X(Corner, input_overlay_position, Corner::BottomLeft, false) /* 86 */ \
    X(std::uint32_t, input_overlay_scale, 100u, false) /* 87 */ \
    X(InputOverlayVisibility, input_overlay_visibility, InputOverlayVisibility::OnPress, false) /* 88 */ \
    X(InputOverlayShow, input_overlay_show, InputOverlayShow::Both, false) /* 89 */ \
    X(bool, input_overlay_show_controller, true, false) /* 90 */ \
    X(std::string, input_overlay_color, "", false) /* 91 */ \
    X(bool, capture_cursor, false, false) /* 92 */ \
    X(bool, hdr_tonemap, true, false) /* 93 */ \
    X(std::uint32_t, input_overlay_glow, 55u, false) /* 94 */ \
    X(std::uint32_t, input_overlay_opacity, 72u, false) /* 95 */ \
    X(std::string, input_overlay_border_color, "", false) /* 96 */ \
    X(std::string, watermark_path, "", false) /* 97 */ \
    X(bool, watermark_enabled, false, false) /* 98 */ \
    X(float, watermark_anchor_x, 1.0f, false) /* 99 */ \
    X(float, watermark_anchor_y, 1.0f, false) /* 100 */ \
    X(std::uint32_t, watermark_scale, 12u, false) /* 101 */ \
    X(std::uint32_t, watermark_opacity, 85u, false) /* 102 */ \
    X(std::uint32_t, editor_game_volume, 100u, false) /* 103 */ \
    X(std::uint32_t, editor_desktop_volume, 100u, false) /* 104 */ \
    X(std::uint32_t, editor_mic_volume, 100u, false) /* 105 */ \
    X(bool, editor_game_muted, false, false) /* 106 */ \
    X(bool, editor_desktop_muted, false, false) /* 107 */ \
    X(bool, editor_mic_muted, false, false) /* 108 */ \
    X(bool, burn_in_overlays, false, false) /* 109 */ \
    X(bool, webcam_enabled, false, false) /* 110 */ \
    X(std::string, webcam_device, "", false) /* 111 */ \
    X(WebcamQuality, webcam_quality, WebcamQuality::P720, false) /* 112 */ \
    X(bool, webcam_mirror, false, false) /* 113 */ \
    X(bool, webcam_show_default, false, false) /* 114 */ \
    X(std::string, captions_model, "base", false) /* 115 */ \
    X(std::string, captions_language, "auto", false) /* 116 */ \
    X(bool, streamer_mode_enabled, false, false) /* 117 */ \
    X(std::string, streamer_twitch_channel, "", false) /* 118 */ \
    X(bool, streamer_mic_markers, true, false) /* 119 */ \
    X(bool, streamer_chat_markers, true, false) /* 120 */ \
    X(bool, streamer_clip_command, true, false) /* 121 */ \
    X(std::string, streamer_clip_command_text, "!clip", false) /* 122 */ \
    X(std::string, streamer_marker_hotkey, "", false) /* 123 */ \
    X(std::uint32_t, streamer_cooldown_seconds, 45u, false) /* 124 */ \
    X(std::uint32_t, streamer_session_limit, 30u, false) /* 125 */ \
    X(std::uint32_t, streamer_clip_seconds, 30u, false) /* 126 */ \
    X(std::uint32_t, streamer_min_score, 40u, false) /* 127 */ \
    X(bool, streamer_moments_mute_other_audio, true, false) /* 128 */ \
    X(bool, local_api_enabled, false, false) /* 129 */ \
    X(std::uint32_t, local_api_port, 47650u, false) /* 130 */ \
    X(std::string, local_api_token, "", false) /* 131 */ \
    X(bool, obs_ws_enabled, false, false) /* 132 */ \
    X(std::uint32_t, obs_ws_port, 4455u, false) /* 133 */ \
    X(std::string, obs_ws_password, "", false) /* 134 */ \
    X(bool, auto_clips_enabled, false, false) /* 135 */ \
    X(bool, auto_clips_cs2, false, false) /* 136 */ \
    X(bool, auto_clips_lol, true, false) /* 137 */ \
    X(bool, auto_clips_dota2, false, false) /* 138 */ \
    X(bool, auto_clips_rl, false, false) /* 139 */ \
    X(bool, auto_clips_wt, false, false) /* 140 */ \
    X(std::string, auto_clips_wt_name, "", false) /* 141 */ \
    X(bool, auto_clips_mc, false, false) /* 142 */ \
    X(bool, auto_clips_steam, false, false) /* 143 */ \
    X(bool, auto_clips_own_folder, false, false) /* 144 */ \
    X(std::uint32_t, auto_clips_session_limit, 20u, false) /* 145 */ \
    X(std::uint32_t, auto_clips_gsi_port, 47651u, false) /* 146 */ \
    X(std::string, auto_clips_gsi_token, "", false) /* 147 */ \
    X(AutoEventMap, auto_clips_events, default_auto_clips_events(), false) /* 148 */ \
    X(std::string, discord_webhook_url, "", false) /* 149 */ \
    X(bool, auto_send_to_discord, false, false) /* 150 */ \
    X(bool, game_audio_enabled, true, false) /* 151 */ \
    X(bool, screenshot_enabled, true, false) /* 152 */ \
    X(std::string, screenshot_hotkey, "F9", false) /* 153 */ \
    X(ScreenshotFormat, screenshot_format, ScreenshotFormat::Png, false) /* 154 */ \
    X(bool, always_allow_hotkey_helper, false, false) /* 155 */ \
    X(ChimePreset, chime_preset, ChimePreset::Default, false) /* 156 */ \
    X(std::string, chime_custom_path, "", false) /* 157 */ \
    X(std::string, clip_filename_template, "", false) /* 158 */ \
    X(std::string, app_theme, "", false) /* 159 */ \
    X(std::string, app_icon, "dark", false) /* 160 */ \
    X(ThemePreset, theme_preset, ThemePreset::Violet, false) /* 161 */ \
    X(ThemeMode, theme_mode, ThemeMode::Dark, false) /* 162 */ \
    X(StringList, wrapper_dismissed_games, {}, false) /* 163 */ \
    X(WrapperList, installed_wrappers, {}, false) /* 164 */ \
    X(bool, beta_channel, false, false) /* 165 */ \
    X(bool, auto_update_on_launch, true, false) /* 166 */

// clang-format on
