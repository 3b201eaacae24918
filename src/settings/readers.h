// The readers of the settings' nested and word-valued members. Each works on either
// source of the JSON reader (text with positions, or a parsed value) and accepts the
// same inputs on both.
#pragma once

#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

// A strict word: a string holding one of the enum's words, or {"word": null}.
template <class E>
Result<E> read_settings_word(json::JsonIn& in) {
    auto idx = json::read_enum(in, EnumWords<E>::words());
    if (!idx.ok()) return std::move(idx).take_error();
    return static_cast<E>(*idx);
}

// null and any string that is no preset give `default`; other values fail with
// "invalid type: <found>, expected a string".
Result<ChimePreset> parse_chime_preset(json::JsonIn& in);

Result<CustomGameList> read_custom_games(json::JsonIn& in);
Result<GameRecordingMap> read_game_recordings(json::JsonIn& in);
Result<AutoEventMap> read_auto_clip_events(json::JsonIn& in);
Result<WrapperList> read_installed_wrappers(json::JsonIn& in);

}  // namespace vantle
