// The streamer engine pass by pass on a manual clock: markers and their answers,
// group closing, failed saves taken back, sessions ended, chat states, microphone
// levels.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings_record.h"
#include "streamer/engine.h"
#include "streamer/streamer_fixture.h"

namespace vantle::streamer {
namespace {

using namespace std::chrono_literals;

// Stands in for the microphone's ring of levels: the count keeps growing, and level number i sits
// in slot i % ENTRIES. With ENTRIES + 3 levels the copy starts at number 3, and the newest three
// land in slots 0 to 2. With fewer than ENTRIES, the unused slots keep what the caller had there.
struct FakeLevels final : MicLevelSource {
    std::vector<std::int32_t> all;
    std::uint64_t written() const override { return all.size(); }
    void snapshot(std::uint64_t& w, std::array<std::int32_t, ENTRIES>& levels) const override {
        w = all.size();
        for (std::size_t i = all.size() > ENTRIES ? all.size() - ENTRIES : 0; i < all.size(); ++i)
            levels[i % ENTRIES] = all[i];
    }
};

struct Rig {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    StateHandle state;
    std::shared_ptr<KeptEvents> sink = std::make_shared<KeptEvents>();
    FakeLevels levels;
    // Saves are recorded, not carried out. Each keeps its completion callback, so a test chooses
    // when a save finishes and with what result.
    std::vector<std::pair<std::uint32_t, SaveDone>> saves;
    std::pair<StreamerSender, StreamerReceiver> ch = make_streamer_channel();
    std::shared_ptr<StreamerStatusBox> status = std::make_shared<StreamerStatusBox>();
    // Declared last so that it is destroyed first, while the levels and the channel its parts
    // refer to still exist.
    std::unique_ptr<StreamerEngine> engine;

    // The time zone is fixed before the engine is made because session ids are compared as text,
    // such as 2026-01-01T00-00, and must not depend on the machine's zone. The parts capture this,
    // so a Rig has to stay where it was built.
    Rig() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        Settings s = settings_default();
        s.streamer_mode_enabled = true;
        state = std::make_shared<SharedState>(std::move(s));
        set_capture(StatusName::Capturing);
        EngineParts parts{sink, state, clock,
                          [this](const SinkHandle&, const StateHandle&, std::uint32_t seconds, SaveDone done) {
                              saves.emplace_back(seconds, std::move(done));
                          },
                          &levels, [this] { return ch.second.sender(); }};
        engine = std::make_unique<StreamerEngine>(std::move(parts), status);
    }
    void set_capture(StatusName s) { lock_or_recover(*state)->status = s; }
    std::uint64_t now() const { return wall_ms(*clock); }
    // ASSERT_TRUE leaves just this helper when a pass returns false; the test is marked failed but
    // its caller runs on.
    void pass(std::optional<StreamerInput> in = std::nullopt) { ASSERT_TRUE(engine->pass(std::move(in))); }
    // Passes every 100 ms for `d`.
    void run(std::chrono::milliseconds d) {
        // The clock moves before each pass, so the pass sees the new time. A last step may be
        // shorter: 250 ms gives 100, 100 and 50.
        for (auto left = d; left > 0ms; left -= 100ms) {
            clock->advance(std::min<std::chrono::milliseconds>(left, 100ms));
            pass();
        }
    }
    void chat(ChatEvent e) { pass(ChatInput{std::move(e)}); }
    void vote(const std::string& nick) { chat(ChatEvent::chat_message(false, nick)); }
    MarkerAnswer marker(MomentSource s = MomentSource::Manual) {
        AnswerSlot<MarkerAnswer> slot;
        pass(MarkerInput{s, slot.sender()});
        MarkerAnswer a;
        // The deadline is the present moment, so the answer must already have been given within
        // the pass above.
        EXPECT_EQ(slot.wait(*clock, clock->now(), a), AnswerSlot<MarkerAnswer>::Outcome::Answered);
        return a;
    }
    SessionEnd end_session() {
        AnswerSlot<SessionEnd> slot;
        pass(EndSessionInput{slot.sender()});
        SessionEnd a;
        EXPECT_EQ(slot.wait(*clock, clock->now(), a), AnswerSlot<SessionEnd>::Outcome::Answered);
        return a;
    }
    // Hands the engine what its saves sent back.
    void deliver() {
        // The engine is handed its inputs by the test, so the result of a save changes nothing in
        // it until this has run.
        std::optional<StreamerInput> in;
        while (ch.second.try_receive(in) == StreamerReceiver::Got::Message) pass(std::move(*in));
    }
    StreamerStatus published() {
        std::lock_guard lk(status->mu);
        return status->status;
    }
};

TEST(StreamerEngine, MarkersAreAnsweredByTheCaptureStatus) {
    struct Case {
        StatusName capture;
        std::optional<std::string> refusal;
    };
    for (const Case& c : {Case{StatusName::Idle, "Vantle is not recording a game right now."},
                          Case{StatusName::Saving, "A clip is being saved. Try again in a moment."},
                          Case{StatusName::Capturing, std::nullopt}}) {
        Rig r;
        r.set_capture(c.capture);
        EXPECT_EQ(r.marker().refusal, c.refusal);
        EXPECT_EQ(r.saves.size(), c.refusal ? 0u : 1u);
        if (c.refusal) {
            // Idle and Saving differ in the text given to the user but are recorded under the same
            // skip reason.
            EXPECT_EQ(r.published().last_skip->reason, SkipReason::NotCapturing);
            EXPECT_EQ(log_lines_with("streamer: skipped a manual moment (score 100): NotCapturing") > 0, true);
        } else {
            EXPECT_EQ(r.saves[0].first, 30u);
            EXPECT_EQ(r.published().session->moments, 1u);
            EXPECT_EQ(r.published().last_marker_at_ms, r.now());
        }
    }
}

TEST(StreamerEngine, AMarkerTakesThePendingCandidatesIntoItsMoment) {
    Rig r;
    r.chat(ChatEvent::state_event(ChatState::Connected));
    r.vote("ann");
    r.run(3s);
    EXPECT_TRUE(r.saves.empty());
    EXPECT_EQ(r.engine->stream().group.size(), 1u);
    EXPECT_FALSE(r.marker(MomentSource::Hotkey).refusal);
    ASSERT_EQ(r.saves.size(), 1u);
    // The vote came 3 s before the marker, so the usual 30 s grow to 33.
    EXPECT_EQ(r.saves[0].first, 30u + 3u);  // the clip reaches back to the vote
    // The vote went into the marker's moment; left in the group, it could have caused a second
    // save of the same scene.
    EXPECT_TRUE(r.engine->stream().group.empty());
}

TEST(StreamerEngine, GroupsCloseAfterTwentySecondsOrAnEightSecondGapButNotWhileSaving) {
    {
        Rig r;
        r.vote("a");
        r.run(7900ms);
        EXPECT_TRUE(r.saves.empty());
        r.run(100ms);  // 8 s after the only candidate
        EXPECT_EQ(r.saves.size(), 1u);
    }
    {
        Rig r;
        // Candidates 7 s apart never leave an 8 s gap: the group closes 20 s after its first.
        r.vote("a");
        r.run(7s);
        r.vote("b");
        r.run(7s);
        r.vote("c");
        // The votes fall at 0, 7 and 14 s, so this ends at 19.9 s. The next 100 ms reach 20 s,
        // when the last vote is just 6 s old, so the close cannot come from the gap rule.
        r.run(5900ms);
        EXPECT_TRUE(r.saves.empty());
        r.run(100ms);
        ASSERT_EQ(r.saves.size(), 1u);
    }
    {
        Rig r;
        r.set_capture(StatusName::Saving);
        r.vote("a");
        // Both limits are long past after 30 s, yet the group is held and not dropped, so the
        // first pass once capture resumes can save it.
        r.run(30s);
        EXPECT_TRUE(r.saves.empty());
        EXPECT_EQ(r.engine->stream().group.size(), 1u);
        r.set_capture(StatusName::Capturing);
        r.run(100ms);
        EXPECT_EQ(r.saves.size(), 1u);
    }
}

TEST(StreamerEngine, AFailedSaveGivesBackTheCooldownAndTheSession) {
    Rig r;
    r.vote("a");
    r.run(8s);
    ASSERT_EQ(r.saves.size(), 1u);
    EXPECT_TRUE(r.engine->stream().session);
    EXPECT_TRUE(r.engine->stream().last_auto_save_ms);
    // The callback logs the failure at once, but the session and the cooldown are put back when
    // its message reaches the engine through deliver().
    r.saves[0].second(Err("the clip folder is a file"));
    EXPECT_GT(log_lines_with("streamer: save failed: the clip folder is a file"), 0u);
    r.deliver();
    EXPECT_FALSE(r.engine->stream().session);  // it was opened by that moment alone
    EXPECT_FALSE(r.engine->stream().last_auto_save_ms);

    // A later moment's failure only lowers the count.
    EXPECT_FALSE(r.marker().refusal);
    r.vote("b");
    r.run(8s);
    ASSERT_EQ(r.saves.size(), 3u);
    EXPECT_EQ(r.engine->stream().session->moments, 2u);
    r.saves[2].second(Err("disk full"));
    r.deliver();
    ASSERT_TRUE(r.engine->stream().session);
    EXPECT_EQ(r.engine->stream().session->moments, 1u);
    // The marker's save in between set no automatic cooldown, so taking back the vote's leaves
    // none.
    EXPECT_FALSE(r.engine->stream().last_auto_save_ms);
}

TEST(StreamerEngine, EndingASessionAnswersOnceAndTheNextOneTakesASuffix) {
    Rig r;
    // With no session open, the request is still answered, with an empty result.
    EXPECT_FALSE(r.end_session());
    EXPECT_FALSE(r.marker().refusal);
    const std::string id = r.engine->stream().session->id;
    EXPECT_EQ(id, "2026-01-01T00-00");
    EXPECT_EQ(r.end_session(), (SessionEnd{{id, 1u}}));
    EXPECT_FALSE(r.end_session());
    EXPECT_FALSE(r.marker().refusal);
    // The clock has not moved since the first session, so both would get the same id from the
    // time; the suffix keeps them apart.
    EXPECT_EQ(r.engine->stream().session->id, id + "-2");
    EXPECT_EQ(r.published().session->id, id + "-2");
}

TEST(StreamerEngine, ChatStatesReachTheUi) {
    Rig r;
    r.pass(ChatChannelInput{"chan"});
    EXPECT_TRUE(r.sink->named("streamer-chat").empty());  // the old state stays until the reader reports
    r.chat(ChatEvent::state_event(ChatState::Connecting));
    r.chat(ChatEvent::state_event(ChatState::Failed, "Could not connect to Twitch chat. Retrying in 2 s."));
    // Clearing the channel reports "off" in this very pass, with no reader event needed, unlike
    // choosing a channel above.
    r.pass(ChatChannelInput{""});
    const auto ev = r.sink->named("streamer-chat");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], (json::Json{{"channel", "chan"}, {"state", "connecting"}}));
    EXPECT_EQ(ev[1], (json::Json{{"channel", "chan"},
                                 {"message", "Could not connect to Twitch chat. Retrying in 2 s."},
                                 {"state", "failed"}}));
    EXPECT_EQ(ev[2], (json::Json{{"channel", ""}, {"state", "off"}}));
    EXPECT_EQ(r.published().chat_state, "off");
}

TEST(StreamerEngine, MicrophoneLevelsAreFreshForThreeSeconds) {
    Rig r;
    r.levels.all.assign(5, -4000);
    r.pass();
    auto s = r.published();
    EXPECT_TRUE(s.mic_fresh);
    EXPECT_FLOAT_EQ(s.level_db, -40.0f);
    EXPECT_FALSE(s.baseline_known);
    // No new level arrives during these passes. The last one still counts as fresh at 2.9 s and no
    // longer at exactly 3 s.
    r.run(2900ms);
    EXPECT_TRUE(r.published().mic_fresh);
    r.run(100ms);
    EXPECT_FALSE(r.published().mic_fresh);
    // A steady voice gives a baseline, then a shout a moment.
    for (int i = 0; i < 150; ++i) {
        // One level for each pass keeps the voice steady at -40 dB for 15 s, long enough for a
        // baseline.
        r.levels.all.push_back(-4000);
        r.run(100ms);
    }
    EXPECT_TRUE(r.published().baseline_known);
    // Twenty levels arrive between two passes, so a single pass has to take them all in. At -10 dB
    // they are 30 dB above the baseline.
    for (int i = 0; i < 20; ++i) r.levels.all.push_back(-1000);
    r.pass();
    // The spike waits in a group as a vote does, and the 8 s gap closes it into one save.
    r.run(8s);
    ASSERT_EQ(r.saves.size(), 1u);
}

}  // namespace
}  // namespace vantle::streamer
