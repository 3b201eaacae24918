/*
 * Builds the auto-clip status reply and connects the command and the service to the engine. The
 * reply joins three separately read sources: the settings under the state lock, the engine's last
 * published status, and the setup state of the titles that have an integration. They are read one
 * after another, so they may differ by a moment.
 */
#include "autoclip/commands.h"

#include "autoclip/engine.h"

namespace vantle::autoclip {

using json::Json;

Json autoclip_status_json(SharedState& state) {
    bool enabled = false;
    std::array<bool, kAutoTitles> on{};
    {
        // Held only while the switches are copied, so the engine view and the integration status
        // are fetched without the state lock.
        auto st = lock_or_recover(state);
        const Settings& s = st->settings;
        enabled = s.auto_clips_enabled;
        // The order must match the title numbers, because on[t] is read by title below.
        const std::array<bool, kAutoTitles> own{s.auto_clips_cs2, s.auto_clips_lol, s.auto_clips_dota2,
                                                s.auto_clips_rl,  s.auto_clips_wt,  s.auto_clips_mc,
                                                s.auto_clips_steam};
        for (std::size_t i = 0; i < kAutoTitles; ++i) on[i] = enabled && own[i];
    }
    const EngineView view = autoclip_engine_view();
    const EngineStatus& es = view.status;

    Json games = Json::object();
    for (std::uint8_t t : {Cs2, Dota2, Lol, Rl, Wt, Mc, Steam}) {
        Json g = Json::object();
        g["on"] = on[t];
        // Only the first source_count entries belong to the current status. Merging happens before
        // the setup fields are set, so those win over a source field of the same name.
        for (std::size_t i = 0; i < es.source_count && i < es.sources.size(); ++i)
            if (es.sources[i].title == t) g.update(es.sources[i].to_json());
        // The titles that need a file of ours in the game's folders.
        if (t != Cs2 && t != Dota2 && t != Rl) {
            g["setup"] = "none";
        } else {
            const IntegrationStatus is = integration_status_of(t);
            g["setup"] = is.setup;
            g["message"] = is.message ? Json(*is.message) : Json();
            Json dirs = Json::array();
            for (const auto& d : is.folders) dirs.push_back(d.string());
            g["dirs"] = std::move(dirs);
            // A game already seen posting has read the file: no restart needed.
            const auto seen = g.find("local_seen");
            // This field arrives with the source status merged above; when it is absent or not a
            // boolean it counts as false.
            const bool local_seen = seen != g.end() && seen->is_boolean() && seen->get<bool>();
            g["needs_restart"] = is.needs_restart && !local_seen;
        }
        games[std::string(title_key(t))] = std::move(g);
    }

    Json data = Json::object();
    data["enabled"] = enabled;
    data["running"] = view.running;
    // Null while the engine is off, even if a game is running, and while no title is recognized.
    data["game"] = view.running && es.running_title != NoTitle ? Json(std::string(title_key(es.running_title))) : Json();
    data["session"] = Json{{"clips", es.session_clips}, {"limit", es.session_limit}, {"limit_reached", es.limit_reached}};
    data["waiting"] = es.waiting;
    data["last_clip"] = es.last_clip ? Json{{"label", es.last_clip->label}, {"at_ms", es.last_clip->at_ms}} : Json();
    data["last_skip"] = es.last_skip ? Json{{"reason", skip_reason_word(es.last_skip->reason)},
                                            {"labels", es.last_skip->labels},
                                            {"at_ms", es.last_skip->at_ms}}
                                     : Json();
    data["games"] = std::move(games);
    return data;
}

void register_commands(CommandTable& table) {
    table.add_level2("autoclip_status", [](const Json&, CommandContext& ctx) -> Result<Json> {
        return autoclip_status_json(*ctx.state);
    });
}

void RealAutoclipService::autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) {
    // The qualified name is needed: inside this method the bare name would find the method itself
    // and recurse.
    vantle::autoclip::autoclip_set_enabled(sink, state);
}

}  // namespace vantle::autoclip
