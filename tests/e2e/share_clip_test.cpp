// Sharing a clip with the real daemon (normal mode) against the fake service and its
// storage: the account share with its record, the guest share, the share commands
// and the requests refused before any work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"
#include "mp4/probes.h"
#include "pipeline/media_fixture.h"
#include "util/sha256.h"
#include "web/fake_service.h"
#include "web/fake_storage.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Member order matters here: storage is built on svc, so svc must be declared first. Destruction
// runs in reverse, so the daemon handle goes before the folder it runs in and the fakes it talks
// to. The route handlers capture this, so a rig must stay where it was built and must not be
// copied or moved.
struct ShareRig {
    FakeService svc;
    FakeStorage storage{svc};
    TempDir root;
    std::unique_ptr<Daemon> d;
    // Raised before each use, so the first request goes out as 1 and no two requests of one rig
    // share an id.
    int id = 0;

    // Sets up the routes and the session file first and starts the daemon last, so nothing it asks
    // for at startup is missing. With signed_in false only the session file is left out; the
    // account routes are still served, so a guest test can't pass merely because they are absent.
    explicit ShareRig(bool signed_in = true) {
        svc.serve_token_grant();
        if (signed_in)
            plant_session(root.path(), "refresh-0",
                          R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
        // Answered by a handler rather than a fixed body because the upload address is presigned
        // anew for each request. The object key is fixed, so every account share of a rig writes
        // to the same stored object; a test that shares in a loop must read the bytes before its
        // next share.
        svc.respond("POST", "/api/clips/upload-url", [this](const FakeRequest&) {
            return FakeReply{200, json::dump(json::Json{{"upload_url", storage.presign("clips/sh1.mp4", "video/mp4")},
                                                        {"object_key", "clips/sh1.mp4"},
                                                        {"share_id", "sh1"}})};
        });
        // The id 7 never shows up in the reply to the share command; it matters only as the clip
        // number in the people route further down.
        svc.reply("POST", "/api/clips",
                  FakeReply{200, R"({"clip":{"id":7,"share_id":"sh1","share_url":"https://vantle.test/c/sh1",)"
                                 R"("video_url":"https://cdn.vantle.test/v/sh1.mp4"}})"});
        // Unlike the account slot, this one gives a claim token and no object key. The token has
        // to come back in the confirm request.
        svc.respond("POST", "/api/guest/clips/upload-url", [this](const FakeRequest&) {
            return FakeReply{200, json::dump(json::Json{{"upload_url", storage.presign("guest/g1.mp4", "video/mp4")},
                                                        {"share_id", "g1"},
                                                        {"claim_token", "claim-g1"}})};
        });
        svc.reply("POST", "/api/guest/clips",
                  FakeReply{200, R"({"clip":{"share_id":"g1","share_url":"https://vantle.test/c/g1",)"
                                 R"("video_url":"https://storage.test/bucket/guest/g1.mp4",)"
                                 R"("expires_at":"2026-12-30T00:00:00Z","keep_url":"https://vantle.test/keep/g1"}})"});
        d = start_normal_mode(root.path(), svc.write_hook_file(root.path()),
                              {{"VANTLE_R2_ACCOUNT_HOST", "storage.test"}});
    }
    fs::path clip_folder() const { return root.path() / "home" / "Videos" / "vantle"; }
    // Writes a clip with the fixture's defaults into the folder that list_clips reads. The account
    // test relies on those defaults being 320 by 240 and about one second long.
    fs::path make_clip(const std::string& name) {
        const fs::path p = clip_folder() / name;
        write_ffmpeg_clip(p, FfmpegClip{});
        return p;
    }
    // Sends one command and blocks until its reply. The limit is 120 seconds because a share may
    // mix sound and upload before it answers.
    json::Json ask(const std::string& cmd, json::Json args = json::Json::object()) {
        return d->request(++id, cmd, std::move(args), std::chrono::seconds(120));
    }
};

// One daemon goes through the whole life of a share, and the later steps build on the earlier
// ones: the visibility commands need the record that the first share wrote, and the people step
// shares the same clip again. Keep the order when adding checks.
TEST(ShareClip, AccountShareUploadsFinalizesAndKeepsAPrivateRecord) {
    ShareRig rig;
    const fs::path clip = rig.make_clip("Clip.mp4");
    // The size on disk is later compared with the progress total, the size announced to the
    // service and the length of the upload, so all of them must speak of the same unchanged file.
    const auto size = fs::file_size(clip);
    const json::Json reply = rig.ask("share_clip", {{"request", {{"path", clip.string()}, {"title", "gg"}}}});
    ASSERT_TRUE(reply.contains("data")) << json::dump(reply);
    EXPECT_EQ(reply["data"], (json::Json{{"share_id", "sh1"},
                                         {"share_url", "https://vantle.test/c/sh1"},
                                         {"video_url", "https://cdn.vantle.test/v/sh1.mp4"}}));

    const auto reserved = rig.d->wait_event("share-reserved");
    ASSERT_TRUE(reserved);
    // The upload-url answer has no share_url, so the link in this event can't be copied from it,
    // yet it must equal the one the finalize step returns.
    EXPECT_EQ((*reserved)["payload"], (json::Json{{"path", clip.string()},
                                                  {"share_id", "sh1"},
                                                  {"share_url", "https://vantle.test/c/sh1"}}));
    const auto progress = rig.d->wait_event("share-progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["payload"]["attempt"], 1);
    EXPECT_EQ((*progress)["payload"]["total"], size);
    ASSERT_TRUE(rig.d->wait_event("share-completed"));

    const auto reserve = rig.svc.requests_to("POST", "/api/clips/upload-url");
    ASSERT_EQ(reserve.size(), 1u);
    // The whole body is compared, so an extra field fails the test just as a missing one does.
    EXPECT_EQ(json::parse_json(reserve[0].body).value(),
              (json::Json{{"content_type", "video/mp4"}, {"extension", "mp4"}, {"size_bytes", size}}));
    // No sound level was asked for, so the stored object must be the clip byte for byte, not a new
    // encoding of it.
    EXPECT_EQ(rig.storage.sha256_of("clips/sh1.mp4"), sha256_hex(read_file(clip)));
    const auto put = rig.storage.puts("clips/sh1.mp4");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].header("content-length"), std::to_string(size));
    EXPECT_EQ(put[0].header("x-amz-acl"), "public-read");

    const auto fin = rig.svc.requests_to("POST", "/api/clips");
    ASSERT_EQ(fin.size(), 1u);
    const json::Json body = json::parse_json(fin[0].body).value();
    // The request gave only a path and a title, so these are the defaults: the description goes
    // out as null and the visibility as public.
    EXPECT_TRUE(body["description"].is_null());
    EXPECT_EQ(body["visibility"], "public");
    EXPECT_EQ(body["title"], "gg");
    EXPECT_EQ(body["width"], 320);
    EXPECT_EQ(body["height"], 240);
    // Anything from 0.9 to 1.1 seconds passes, as encoded sound and picture need not end on the
    // exact second.
    EXPECT_NEAR(body["duration"].get<double>(), 1.0, 0.1);
    EXPECT_EQ(body["object_key"], "clips/sh1.mp4");

    // The record sits beside the clip, with .share.json in place of the clip's extension.
    const fs::path record = rig.clip_folder() / "Clip.share.json";
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(record);
    // Key order is checked on the raw text. Having visibility before uploaded_at also shows that
    // the keys are not simply sorted by name.
    EXPECT_LT(text.find("share_id"), text.find("share_url"));
    EXPECT_LT(text.find("visibility"), text.find("uploaded_at"));
    // The time is written with a numeric UTC offset that ends the string, not with a Z.
    EXPECT_NE(text.find("+00:00\""), std::string::npos);

    const json::Json side = rig.ask("get_share_sidecar", {{"path", clip.string()}})["data"];
    EXPECT_EQ(side.size(), 5u);
    EXPECT_EQ(side["share_url"], "https://vantle.test/c/sh1");
    const json::Json list = rig.ask("list_clips")["data"];
    // The folder now holds the clip and its record, so a count of one also shows that the record
    // is not listed as a clip.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["shared"], true);

    // The answer tells whether the record changed. Going from public to unlisted gives true, and
    // asking for unlisted again gives false. "Public" with a capital is not accepted and also
    // gives false, and the read after it shows that unlisted stayed.
    EXPECT_EQ(rig.ask("set_share_visibility", {{"path", clip.string()}, {"visibility", "unlisted"}})["data"], true);
    EXPECT_EQ(rig.ask("set_share_visibility", {{"path", clip.string()}, {"visibility", "unlisted"}})["data"], false);
    EXPECT_EQ(rig.ask("set_share_visibility", {{"path", clip.string()}, {"visibility", "Public"}})["data"], false);
    EXPECT_EQ(rig.ask("get_share_sidecar", {{"path", clip.string()}})["data"]["visibility"], "unlisted");
    // With no share running, cancelling is not an error: it answers false, with or without a path.
    EXPECT_EQ(rig.ask("cancel_share", {{"path", clip.string()}})["data"], false);
    EXPECT_EQ(rig.ask("cancel_share")["data"], false);

    // People are tagged on the clip the finalize named.
    rig.svc.reply("PUT", "/api/clips/7/people", FakeReply{200, R"({"tagged":2})"});
    // Names are trimmed and empty ones dropped before sending, so " ann ", "" and "b" reach the
    // service as "ann" and "b". The service's count comes back under people in the reply.
    const json::Json tagged = rig.ask(
        "share_clip", {{"request", {{"path", clip.string()}, {"title", "gg"}, {"people", {" ann ", "", "b"}}}}});
    EXPECT_EQ(tagged["data"]["people"], (json::Json{{"tagged", 2}})) << json::dump(tagged);
    const auto put_people = rig.svc.requests_to("PUT", "/api/clips/7/people");
    ASSERT_EQ(put_people.size(), 1u);
    EXPECT_EQ(json::parse_json(put_people[0].body).value(), (json::Json{{"people", {"ann", "b"}}}));
}

// Follows the guest path without a session: slot, upload and confirm, then the record. After that
// it covers the guest limits and a confirm answer that must be refused.
TEST(ShareClip, GuestShareNeedsNoAccount) {
    ShareRig rig(false);
    const fs::path clip = rig.make_clip("Guest.mp4");
    const json::Json reply =
        rig.ask("share_clip", {{"request", {{"path", clip.string()}, {"title", "gg"}, {"guest", true}}}});
    ASSERT_TRUE(reply.contains("data")) << json::dump(reply);
    EXPECT_EQ(reply["data"]["expires_at"], "2026-12-30T00:00:00Z");
    EXPECT_EQ(reply["data"]["keep_url"], "https://vantle.test/keep/g1");
    const auto completed = rig.d->wait_event("share-completed");
    ASSERT_TRUE(completed);
    // The event carries the same object as the command's reply, so a listener needs no second
    // lookup.
    EXPECT_EQ((*completed)["payload"], reply["data"]);

    const auto slot = rig.svc.requests_to("POST", "/api/guest/clips/upload-url");
    ASSERT_EQ(slot.size(), 1u);
    // A header that was not sent reads as an empty string, so this shows that no authorization
    // went out.
    EXPECT_EQ(slot[0].header("authorization"), "");
    const json::Json slot_body = json::parse_json(slot[0].body).value();
    const std::string install = slot_body["install"];
    // The install id is 32 lowercase hex digits. The guest-id file must equal it exactly, so not
    // even a trailing newline may be written there.
    EXPECT_EQ(install.size(), 32u);
    EXPECT_EQ(install.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(normal_mode_config_dir(rig.root.path()) / "guest-id"), install);
    EXPECT_EQ(rig.storage.sha256_of("guest/g1.mp4"), sha256_hex(read_file(clip)));
    const json::Json confirm = json::parse_json(rig.svc.requests_to("POST", "/api/guest/clips")[0].body).value();
    EXPECT_EQ(confirm["claim_token"], "claim-g1");
    EXPECT_EQ(confirm["title"], "gg");

    const json::Json side = rig.ask("get_share_sidecar", {{"path", clip.string()}})["data"];
    // A guest share is recorded as unlisted, while an account share starts out public. Its record
    // also keeps the claim token and the keep link in a block of their own.
    EXPECT_EQ(side["visibility"], "unlisted");
    EXPECT_EQ(side["guest"], (json::Json{{"claim_token", "claim-g1"},
                                         {"expires_at", "2026-12-30T00:00:00Z"},
                                         {"keep_url", "https://vantle.test/keep/g1"}}));

    // Each new reply for this route replaces the one before. An empty object is read as sharing
    // disabled with zero limits rather than as an error, and a failed status passes on the
    // service's own message behind the server_said: prefix.
    rig.svc.reply("GET", "/api/guest/clips/info", FakeReply{200, R"({"enabled":true,"days":7,"max_bytes":500})"});
    EXPECT_EQ(rig.ask("guest_share_info")["data"], (json::Json{{"days", 7}, {"enabled", true}, {"max_bytes", 500}}));
    rig.svc.reply("GET", "/api/guest/clips/info", FakeReply{200, "{}"});
    EXPECT_EQ(rig.ask("guest_share_info")["data"], (json::Json{{"days", 0}, {"enabled", false}, {"max_bytes", 0}}));
    rig.svc.reply("GET", "/api/guest/clips/info", FakeReply{503, R"({"message":"Too big"})"});
    EXPECT_EQ(error_of(rig.ask("guest_share_info")), "server_said:Too big");

    // A keep link that is not the service's: no record.
    const fs::path other = rig.make_clip("Other.mp4");
    rig.svc.reply("POST", "/api/guest/clips",
                  FakeReply{200, R"({"clip":{"share_id":"g1","share_url":"https://vantle.test/c/g1",)"
                                 R"("video_url":"https://storage.test/bucket/guest/g1.mp4",)"
                                 R"("expires_at":"x","keep_url":"https://evil.test/keep"}})"});
    // A second clip is used because Guest.mp4 already has a record, which would hide whether this
    // refused share wrote one.
    const json::Json refused =
        rig.ask("share_clip", {{"request", {{"path", other.string()}, {"title", "gg"}, {"guest", true}}}});
    EXPECT_EQ(error_of(refused), "The site answered with an address that is not its own.");
    EXPECT_FALSE(fs::exists(rig.clip_folder() / "Other.share.json"));
    const auto failed = rig.d->wait_event("share-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"], "The site answered with an address that is not its own.");
}

// The clip exists and the account is signed in, so only the shape of the request can cause these
// refusals.
TEST(ShareClip, BadRequestsAreRefusedBeforeAnyWork) {
    ShareRig rig;
    const fs::path clip = rig.make_clip("Bad.mp4");
    const std::string p = clip.string();
    struct Case {
        json::Json args;
        std::string error;
    };
    // A missing request is treated as null. The second cut, {3}, has one number where a start and
    // end pair is needed, which gives the length 1 in its message. An explicit null for guest is
    // refused, although leaving guest out is fine.
    const std::vector<Case> cases = {
        {json::Json::object(), "bad share request: invalid type: null, expected struct ShareRequest"},
        {{{"request", {{"path", p}}}}, "bad share request: missing field `title`"},
        {{{"request", {{"path", p}, {"title", "t"}, {"cuts", {{1, 2}, {3}}}}}},
         "bad share request: invalid length 1, expected a tuple of size 2"},
        {{{"request", {{"path", p}, {"title", "t"}, {"game_id", 3.5}}}},
         "bad share request: invalid type: floating point `3.5`, expected u64"},
        {{{"request", {{"path", p}, {"title", "t"}, {"guest", nullptr}}}},
         "bad share request: invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(rig.ask("share_clip", c.args)), c.error) << json::dump(c.args);
    EXPECT_TRUE(rig.svc.requests_to("POST", "/api/clips/upload-url").empty());
}

// The uploaded copy carries each sound track only at the level the user chose: a muted
// track is in no stream, a lowered one is lowered in every stream that holds it. The
// tracks are tones (Game 220 Hz, Desktop 330 Hz, Microphone 440 Hz), so each stream's
// power at each tone says how much of each track it holds.
TEST(ShareClip, TheUploadHoldsEachTrackOnlyAtItsLevel) {
    ShareRig rig;
    const fs::path clip = rig.clip_folder() / "Tones.mp4";
    // The source has three named tracks and no Main. The Main stream expected in each upload is
    // therefore made by the share: a mix of all the tracks at their chosen levels.
    write_ffmpeg_clip(clip, FfmpegClip{2, "30", 320, 240, true, 3, {"Game", "Desktop", "Microphone"}, ""});
    const std::vector<std::string> names = {"Game", "Desktop", "Microphone"};
    const double tones[] = {220, 330, 440};
    // At 48000 samples a second these are samples 9600 and 86400. The 1.6 seconds between them
    // hold whole cycles of each tone (352, 528 and 704), so none is cut off partway.
    constexpr std::size_t kFrom = 9600, kTo = 86400;  // 0.2 s to 1.8 s: the steady part
    double source_power[3];
    for (int k = 0; k < 3; ++k) {
        const auto s = decode_sound_track(clip, k);
        // Power of each tone in its own source track, the yardstick for the uploaded streams. It
        // must be above zero because the later ratios divide by it.
        source_power[k] = tone_power(s, kFrom, kTo, tones[k]);
        ASSERT_GT(source_power[k], 0) << names[k];
    }
    const fs::path got = rig.root.path() / "uploaded.mp4";
    struct Case {
        json::Json request_levels;
        // Written out by hand to match request_levels, with 1 for a level the request leaves out.
        // The order must be that of names and tones, since one index k runs through all of them.
        float levels[3];                  // game, desktop, microphone
        std::vector<std::string> streams;  // the uploaded copy's sound streams
    };
    const std::vector<Case> cases = {
        {{{"game_volume", 0}}, {0, 1, 1}, {"Main", "Desktop", "Microphone"}},
        {{{"mic_volume", 0}}, {1, 1, 0}, {"Main", "Game", "Desktop"}},
        {{{"game_volume", 0.5}}, {0.5f, 1, 1}, {"Main", "Game", "Desktop", "Microphone"}},
        {{{"desktop_volume", 0.5}, {"mic_volume", 0}}, {1, 0.5f, 0}, {"Main", "Game", "Desktop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.request_levels));
        json::Json request = {{"path", clip.string()}, {"title", "t"}};
        for (auto& [k, v] : c.request_levels.items()) request[k] = v;
        const json::Json reply = rig.ask("share_clip", {{"request", request}});
        ASSERT_TRUE(reply.contains("data")) << json::dump(reply);
        // The next case overwrites this object, so the copy is saved as soon as the share has
        // answered.
        write_file(got, rig.storage.bytes_of("clips/sh1.mp4"));
        const auto labels = mp4::audio_track_labels(got, mp4::count_audio_tracks(got));
        EXPECT_EQ(labels, c.streams);
        for (std::size_t s = 0; s < labels.size(); ++s) {
            const auto samples = decode_sound_track(got, static_cast<int>(s));
            // A stream shorter than the window would put the measurement past the end of its
            // samples, so the test stops here instead.
            ASSERT_GE(samples.size(), kTo) << labels[s];
            for (int k = 0; k < 3; ++k) {
                // Main should hold every track and any other stream only its own. With the
                // microphone muted, for example, the Desktop stream must show 330 Hz at full level
                // and neither 220 nor 440 Hz.
                const bool holds = labels[s] == "Main" || labels[s] == names[k];
                const double level = holds ? c.levels[k] : 0.0;
                const double ratio = tone_power(samples, kFrom, kTo, tones[k]) / source_power[k];
                // Silence needs its own branch because the other one divides by the level squared.
                // A ratio under 1e-3 means at least 30 dB below the source.
                if (level == 0) {
                    // For a level of 0.5 the expected ratio is 0.25, and about 0.18 to 0.35
                    // passes. A track left at full level would be 6 dB off and fail.
                    EXPECT_LT(ratio, 1e-3) << names[k] << " is heard in stream " << s << " (" << labels[s] << ")";
                } else {
                    // Power goes with the square of the level; within 1.5 dB.
                    EXPECT_LT(std::fabs(10 * std::log10(ratio / (level * level))), 1.5)
                        << names[k] << " in stream " << s << " (" << labels[s] << "): power ratio " << ratio
                        << " for level " << level;
                }
            }
        }
    }
}

// Unlike the tones test, the source here already has a Main track, and what is checked is which
// kind of copy goes up: the clip itself, a copy with fewer tracks or a new mix.
TEST(ShareClip, SoundLevelsChooseTheUploadedCopy) {
    ShareRig rig;
    const fs::path clip = rig.clip_folder() / "Tracks.mp4";
    FfmpegClip four;
    four.audio_tracks = 4;
    four.audio_names = {"Main", "Game", "Desktop", "Microphone"};
    write_ffmpeg_clip(clip, four);
    const fs::path got = rig.root.path() / "uploaded.mp4";
    struct Case {
        json::Json levels;
        // Also picks the check below: 4 expects the clip unchanged, 1 counts the tracks, and 0 is
        // a marker for a mixed copy, not a count, where only a difference from the clip is
        // checked.
        std::uint32_t tracks;  // sound tracks of the uploaded copy
    };
    // Desktop and microphone muted: the picture and the game track, copied. Game
    // muted alone: two tracks at unity, so the export job mixes. No levels: the clip.
    const std::vector<Case> cases = {
        {{{"desktop_volume", 0}, {"mic_volume", 0}}, 1},
        {{{"game_volume", 0}}, 0},
        {json::Json::object(), 4},
    };
    for (const auto& c : cases) {
        json::Json request = {{"path", clip.string()}, {"title", "t"}};
        for (auto& [k, v] : c.levels.items()) request[k] = v;
        const json::Json reply = rig.ask("share_clip", {{"request", request}});
        ASSERT_TRUE(reply.contains("data")) << json::dump(reply);
        write_file(got, rig.storage.bytes_of("clips/sh1.mp4"));
        if (c.tracks == 4) {
            EXPECT_EQ(rig.storage.sha256_of("clips/sh1.mp4"), sha256_hex(read_file(clip)));
        } else if (c.tracks == 1) {
            // Only the game track may remain. The source's Main has to go as well, since it would
            // bring the muted tracks back.
            EXPECT_EQ(mp4::count_audio_tracks(got), 1u) << json::dump(c.levels);
        } else {
            EXPECT_NE(rig.storage.sha256_of("clips/sh1.mp4"), sha256_hex(read_file(clip)));
        }
    }
    // No mix file is left behind.
    const fs::path mixes = rig.root.path() / "home" / ".cache" / "vantle" / "work" / "share-mix";
    // The folder may never have been created, and is_empty throws for a path that does not exist.
    if (fs::exists(mixes)) {
        EXPECT_TRUE(fs::is_empty(mixes));
    }
}

}  // namespace
}  // namespace vantle::testing
