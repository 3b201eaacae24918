// After the share, with the real daemon: unshare, share verification and the people in
// a shared clip (normal mode, signed in, fixture share records beside fixture clips),
// the avatar upload, and in test-recorder mode the Discord side (the automatic post
// after a guest share, the post command, the post removed with the guest link).
#include <gtest/gtest.h>

#include <unistd.h>

#include "e2e/harness.h"
#include "web/fake_discord.h"
#include "web/fake_service.h"
#include "web/fake_storage.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the sharing commands in a real daemon whose service, storage and Discord are fakes, and
// compares replies, events, log lines, share records and the requests the fakes saw. Rig prepares
// the fakes and the session before it launches the daemon; tests then place clips with hand-made
// records and call ask. The record decides the path taken: an account share is looked up page by
// page in the account's clip list to learn its numeric id, while a guest share has a claim token
// and expiry. A record may go only once the share is known gone.
std::string account_record(const std::string& share_id, const std::string& host = "vantle.test") {
    return json::dump(json::Json{{"share_id", share_id},
                                 {"share_url", "https://" + host + "/c/" + share_id},
                                 {"video_url", "https://cdn.vantle.test/v/" + share_id + ".mp4"},
                                 {"visibility", "public"},
                                 {"uploaded_at", "2026-01-01T00:00:00+00:00"}});
}

// Starts from the account record, makes it unlisted and adds the guest block. Entries of discord
// land at the top level, not inside guest, and replace a field of the same name. expires_at is
// taken as text, so tests can pass time formats that utc_in does not produce.
std::string guest_record(const std::string& share_id, const std::string& expires_at,
                         const json::Json& discord = json::Json::object()) {
    json::Json r = json::parse_json(account_record(share_id)).value();
    r["visibility"] = "unlisted";
    r["guest"] = {{"expires_at", expires_at}, {"claim_token", "claim-" + share_id}, {"keep_url", "https://vantle.test/k"}};
    for (auto it = discord.begin(); it != discord.end(); ++it) r[it.key()] = it.value();
    return json::dump(r);
}

// Times relative to now keep the tests from ageing: utc_in(3600s) is one hour ahead, written with
// whole seconds and a final Z. The result has 20 characters, so the 32-byte buffer holds it with
// its end mark.
std::string utc_in(std::chrono::seconds from_now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The account's clip list as pages of one clip each: the clip with `share_id` sits on
// page `at` of `last`; without `at` it is on no page.
struct ClipPages {
    std::string share_id = "sh42";
    std::uint64_t id = 42;
    // With the clip on page 3 of 5, a lookup that stops when it finds it makes three requests; one
    // for an unknown share id has to read five.
    int at = 3;
    int last = 5;
    // False leaves out the meta block, so the reader cannot tell which page is the last.
    bool paginated = true;
};

// svc comes first because storage and discord are built from it. pages is shared between the test
// and the clip list handler, and both take mu to touch it.
struct Rig {
    FakeService svc;
    FakeStorage storage{svc};
    FakeDiscord discord{svc};
    TempDir root;
    std::unique_ptr<Daemon> d;
    int id = 0;
    std::mutex mu;
    ClipPages pages;

    // The token grant, session and clip list must be in place before the daemon starts. signed_in
    // counts only in normal mode; in test-recorder mode no session is planted either way. The wait
    // for daemon-ready uses EXPECT_TRUE because the ASSERT macros return from the function and
    // cannot be used in a constructor.
    explicit Rig(bool normal_mode = true, bool signed_in = true) {
        svc.serve_token_grant();
        if (normal_mode && signed_in)
            plant_session(root.path(), "refresh-0",
                          R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
        svc.respond("GET", "/api/me/clips", [this](const FakeRequest& r) {
            // Five characters past the start of page= is the number; stoi stops at the first
            // character that is no digit. A target without page= would make it throw.
            const int page = std::stoi(r.target.substr(r.target.find("page=") + 5));
            std::lock_guard lk(mu);
            // Filler rows carry values that cannot be mistaken for the wanted clip: by default
            // page 1 gives id 1001 and share id other1, page 3 gives 42 and sh42.
            json::Json row = {{"id", page == pages.at ? pages.id : 1000 + page},
                              {"share_id", page == pages.at ? pages.share_id : "other" + std::to_string(page)}};
            json::Json body = {{"data", {row}}};
            if (pages.paginated) body["meta"] = {{"current_page", page}, {"last_page", pages.last}};
            return FakeReply{200, json::dump(body)};
        });
        Daemon::Options o;
        o.root = root.path();
        o.normal_mode = normal_mode;
        o.env["VANTLE_R2_ACCOUNT_HOST"] = "storage.test";
        // Normal mode gets the service's hook file through an option, test-recorder mode gets the
        // Discord one through an environment variable.
        if (normal_mode) {
            o.test_network = svc.write_hook_file(root.path());
        } else {
            o.env["VANTLE_TEST_NETWORK"] = discord.write_hook_file(root.path()).string();
        }
        d = std::make_unique<Daemon>(o);
        EXPECT_TRUE(d->wait_event("daemon-ready", 60s));
    }
    // Takes effect from the next clip list request, since the handler reads pages anew each time.
    void set_pages(ClipPages p) {
        std::lock_guard lk(mu);
        pages = std::move(p);
    }
    // Chosen by whether the root holds a home folder, not by the mode given to the constructor.
    // Needs d, so it cannot be called before the daemon exists.
    fs::path clip_folder() const {
        return d->root() / (fs::exists(root.path() / "home") ? fs::path("home/Videos/vantle") : fs::path("videos/vantle"));
    }
    // A clip with `record` as its share record (none when empty).
    fs::path clip(const std::string& stem, const std::string& record = "") {
        fs::create_directories(clip_folder());
        const fs::path p = clip_folder() / (stem + ".mp4");
        write_file(p, "not really a movie");
        if (!record.empty()) write_file(record_of(p), record);
        // canonical needs an existing file, so it comes after the write. The resolved path is what
        // the tests compare with the one in events.
        return fs::canonical(p);
    }
    // A.mp4 has its record in A.share.json in the same folder.
    static fs::path record_of(const fs::path& clip) {
        return clip.parent_path() / (clip.stem().string() + ".share.json");
    }
    json::Json ask(const std::string& cmd, json::Json args = json::Json::object()) {
        return d->request(++id, cmd, std::move(args), 120s);
    }
    // Covers the whole life of the Rig, so compare differences when earlier commands looked
    // something up too.
    std::vector<std::string> page_targets() {
        std::vector<std::string> out;
        for (auto& r : svc.requests_to("GET", "/api/me/clips")) out.push_back(r.target);
        return out;
    }
    // Counts over the whole output, including events already taken by wait_event, which lets tests
    // prove that no extra one was sent.
    std::size_t share_deleted_events() {
        std::size_t n = 0;
        for (auto& line : d->stdout_lines())
            if (line.find("\"event\":\"share-deleted\"") != std::string::npos) ++n;
        return n;
    }
};

TEST(Unshare, AccountShareLooksUpItsIdDeletesAndForgets) {
    Rig rig;
    const fs::path clip = rig.clip("A", account_record("sh42"));
    rig.svc.reply("DELETE", "/api/clips/42", FakeReply{204, ""});
    const json::Json reply = rig.ask("unshare_clip", {{"path", clip.string()}});
    ASSERT_TRUE(reply.contains("data")) << json::dump(reply);
    EXPECT_TRUE(reply["data"].is_null());
    // The record knows only the share id sh42; the DELETE needs the number 42, which the lookup
    // finds on page 3 and then stops reading.
    EXPECT_EQ(rig.page_targets(), (std::vector<std::string>{"/api/me/clips?page=1", "/api/me/clips?page=2",
                                                            "/api/me/clips?page=3"}));
    EXPECT_EQ(rig.svc.requests_to("DELETE", "/api/clips/42").size(), 1u);
    EXPECT_FALSE(fs::exists(Rig::record_of(clip)));
    const auto event = rig.d->wait_event("share-deleted");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json::Json{{"path", clip.string()}, {"share_id", "sh42"}}));

    // The service no longer has it: logged, and taken as gone.
    const fs::path b = rig.clip("B", account_record("sh42"));
    // Replaces the 204 set for the same route above. For an account share a 404 is good enough to
    // forget the record; a guest share is stricter, as the refusals below show.
    rig.svc.reply("DELETE", "/api/clips/42", FakeReply{404, R"({"message":"gone"})"});
    EXPECT_TRUE(rig.ask("unshare_clip", {{"path", b.string()}})["data"].is_null());
    EXPECT_TRUE(rig.d->wait_stderr("[vantle/share] DELETE /api/clips/42 404; treating as already gone"));
    EXPECT_FALSE(fs::exists(Rig::record_of(b)));
    ASSERT_TRUE(rig.d->wait_event("share-deleted"));

    // No record: nothing to do, nothing sent, nothing told.
    const std::size_t before = rig.svc.requests().size();
    const fs::path c = rig.clip("C");
    EXPECT_TRUE(rig.ask("unshare_clip", {{"path", c.string()}})["data"].is_null());
    EXPECT_EQ(rig.svc.requests().size(), before);
    // Still two, from A and B: the clip without a record caused no event.
    EXPECT_EQ(rig.share_deleted_events(), 2u);
}

TEST(Unshare, RefusalsKeepTheRecord) {
    Rig rig;
    const std::string future = utc_in(3600s);
    struct Case {
        // error is the beginning of the expected message, as the rest may hold a path or reply
        // text.
        std::string stem, record, error;
        ClipPages pages;
        // Set only where the daemon is expected to send the guest DELETE.
        std::optional<FakeReply> guest_delete;
    };
    // Foreign has a share address on another host, Dash an id with a hyphen. Missing asks for zz
    // while the pages hold sh42, so the lookup ends without a match. NoPaging lacks the page
    // count, and a share not found under those terms must not pass for one that is gone.
    const std::vector<Case> cases = {
        {"Foreign", account_record("sh42", "evil.test"), "Couldn't read the share record at ", {}, {}},
        {"Dash", guest_record("ab-c", future), "That share has an id this app did not make.", {}, {}},
        {"Guest404", guest_record("g404", future), "DELETE https://vantle.test/api/guest/clips/g404 failed (404 ",
         {}, FakeReply{404, R"({"error":"nope"})"}},
        {"Missing", account_record("zz"),
         "Couldn't unshare: clip zz wasn't found in your /api/me/clips list. Try refreshing the Profile tab and "
         "unsharing from there, or remove it from vantle.test directly.",
         {}, {}},
        {"NoPaging", account_record("zz"), "the clip list came back without pagination",
         ClipPages{"sh42", 42, 3, 5, false}, {}},
    };
    for (const auto& c : cases) {
        rig.set_pages(c.pages);
        if (c.guest_delete) rig.svc.reply("DELETE", "/api/guest/clips/g404", *c.guest_delete);
        const fs::path clip = rig.clip(c.stem, c.record);
        const json::Json reply = rig.ask("unshare_clip", {{"path", clip.string()}});
        const std::string error = error_of(reply);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.stem;
        // Compared as text, so even a rewrite with the same meaning would fail.
        EXPECT_EQ(read_file(Rig::record_of(clip)), c.record) << c.stem;
        if (c.stem == "Foreign") {
            EXPECT_EQ(error, "Couldn't read the share record at " + Rig::record_of(clip).string() +
                                 ". The file exists but didn't pass validation (likely an outdated old-vantle.test "
                                 "host in the sidecar). Update Vantle and try again, or delete the .share.json "
                                 "manually.");
            // Verifying an unreadable record answers not shared but, unlike for a share found to
            // be gone, leaves the file.
            EXPECT_EQ(rig.ask("verify_share", {{"path", clip.string()}})["data"],
                      (json::Json{{"shared", false}, {"verified", true}}));
            EXPECT_TRUE(fs::exists(Rig::record_of(clip)));
        }
    }
    const auto guest_deletes = rig.svc.requests_to("DELETE", "/api/guest/clips/g404");
    ASSERT_EQ(guest_deletes.size(), 1u);
    // The Rig is signed in, yet the guest delete carries no authorization header; the claim token
    // in the body is the proof.
    EXPECT_EQ(guest_deletes[0].header("authorization"), "");
    EXPECT_EQ(json::parse_json(guest_deletes[0].body).value(), (json::Json{{"claim_token", "claim-g404"}}));
    // The hyphenated id is refused before it gets into a request path.
    EXPECT_TRUE(rig.svc.requests_to("DELETE", "/api/guest/clips/ab-c").empty());
    EXPECT_EQ(rig.share_deleted_events(), 0u);
}

TEST(VerifyShare, ListedGoneLapsedAndUnknowable) {
    Rig rig;
    const fs::path listed = rig.clip("Listed", account_record("sh42"));
    EXPECT_EQ(rig.ask("verify_share", {{"path", listed.string()}})["data"],
              (json::Json{{"shared", true}, {"verified", true}}));
    EXPECT_TRUE(fs::exists(Rig::record_of(listed)));

    // sh99 is on none of the five pages. Only a complete lookup allows the verdict gone, after
    // which the record is removed and the event sent.
    const fs::path gone = rig.clip("Gone", account_record("sh99"));
    EXPECT_EQ(rig.ask("verify_share", {{"path", gone.string()}})["data"],
              (json::Json{{"shared", false}, {"verified", true}}));
    EXPECT_TRUE(rig.d->wait_stderr("[vantle/share] sh99 is no longer on vantle.test; forgetting the share"));
    EXPECT_FALSE(fs::exists(Rig::record_of(gone)));
    const auto event = rig.d->wait_event("share-deleted");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json::Json{{"path", gone.string()}, {"share_id", "sh99"}}));

    // Guest links are judged by their expiry alone.
    const std::size_t before = rig.svc.requests().size();
    // A minute ahead leaves time for the command to run before the link lapses.
    const fs::path soon = rig.clip("Soon", guest_record("g1", utc_in(60s)));
    EXPECT_EQ(rig.ask("verify_share", {{"path", soon.string()}})["data"],
              (json::Json{{"shared", true}, {"verified", true}}));
    // Half a second and an offset must both be understood: 10:00:00.5+02:00 is 08:00:00.5 UTC,
    // long past.
    const fs::path lapsed = rig.clip("Lapsed", guest_record("g2", "2020-05-01T10:00:00.5+02:00"));
    EXPECT_EQ(rig.ask("verify_share", {{"path", lapsed.string()}})["data"],
              (json::Json{{"shared", false}, {"verified", true}}));
    EXPECT_FALSE(fs::exists(Rig::record_of(lapsed)));
    EXPECT_TRUE(fs::exists(Rig::record_of(soon)));
    EXPECT_EQ(rig.svc.requests().size(), before);

    EXPECT_EQ(rig.share_deleted_events(), 2u);
}

// A lookup that fails (here: signed out; likewise a clip list longer than the lookup
// reads) keeps the record.
TEST(VerifyShare, SignedOutCannotVerify) {
    Rig rig(true, false);
    const fs::path clip = rig.clip("A", account_record("sh42"));
    // shared stays true because nothing disproved it; verified tells the caller that the answer is
    // only what the record says.
    EXPECT_EQ(rig.ask("verify_share", {{"path", clip.string()}})["data"],
              (json::Json{{"shared", true}, {"verified", false}}));
    EXPECT_TRUE(rig.d->wait_stderr("[vantle/share] could not verify sh42: not signed in"));
    EXPECT_TRUE(fs::exists(Rig::record_of(clip)));
}

TEST(ClipPeople, NamesAreCleanedAndTheIdRemembered) {
    Rig rig;
    const fs::path clip = rig.clip("A", account_record("sh42"));
    // The fake echoes the request body, so the reply shows what the daemon sent.
    rig.svc.respond("PUT", "/api/clips/42/people", [](const FakeRequest& r) { return FakeReply{200, r.body}; });
    rig.svc.reply("GET", "/api/clips/42/people", FakeReply{200, R"({"people":["Ann"]})"});
    std::vector<std::string> many;
    for (int i = 1; i <= 25; ++i) many.push_back("p" + std::to_string(i));
    std::vector<std::string> first20(many.begin(), many.begin() + 20);
    std::string seventy;
    // The letter takes two bytes in UTF-8, so 70 make 140 bytes. The cut at 128 bytes leaves 64
    // whole letters.
    for (int i = 0; i < 70; ++i) seventy += "\u00e9";
    struct Case {
        json::Json people, sent;
    };
    // Blanks around a name are trimmed and blank names dropped; 25 names shrink to the first 20.
    // An empty list is sent as it is.
    const std::vector<Case> cases = {
        {{"  Ann  ", "", "   "}, {"Ann"}},
        {many, first20},
        {{seventy}, {std::string(seventy.substr(0, 128))}},
        {json::Json::array(), json::Json::array()},
    };
    for (const auto& c : cases) {
        const json::Json reply = rig.ask("set_clip_people", {{"path", clip.string()}, {"people", c.people}});
        EXPECT_EQ(reply["data"], (json::Json{{"people", c.sent}})) << json::dump(reply);
    }
    EXPECT_EQ(rig.svc.requests_to("PUT", "/api/clips/42/people").size(), cases.size());
    const std::size_t lookups = rig.page_targets().size();
    // Four commands, three page requests: the first lookup read pages 1 to 3, and the later
    // commands reused the id it found.
    EXPECT_EQ(lookups, 3u);
    // get_clip_people ignores the stray people argument that set_clip_people would refuse.
    EXPECT_EQ(rig.ask("get_clip_people", {{"path", clip.string()}, {"people", 5}})["data"],
              (json::Json{{"people", {"Ann"}}}));
    EXPECT_EQ(rig.page_targets().size(), lookups);

    const std::size_t before = rig.svc.requests().size();
    const fs::path guest = rig.clip("G", guest_record("g1", utc_in(3600s)));
    const fs::path bare = rig.clip("Bare");
    struct Bad {
        std::string cmd;
        json::Json args;
        std::string error;
    };
    const std::vector<Bad> bad = {
        {"set_clip_people", {{"path", clip.string()}, {"people", 5}}, "people must be a list of names"},
        {"set_clip_people", {{"path", clip.string()}}, "people must be a list of names"},
        {"set_clip_people", {{"path", clip.string()}, {"people", {"a", 1}}}, "people must be a list of names"},
        {"get_clip_people", {{"path", guest.string()}}, "A link shared without an account cannot have people in it."},
        {"set_clip_people", {{"path", bare.string()}, {"people", {"a"}}}, "This clip is not on vantle.test yet."},
    };
    for (const auto& b : bad) EXPECT_EQ(error_of(rig.ask(b.cmd, b.args)), b.error) << json::dump(b.args);
    EXPECT_EQ(rig.svc.requests().size(), before);
}

// Only the eight signature bytes are real, the rest is filler up to n bytes, so this passes a look
// at the signature but cannot be decoded. n below 8 would cut the signature.
std::string png_bytes(std::size_t n) {
    std::string s = "\x89PNG\r\n\x1a\n";
    s.resize(n, 'p');
    return s;
}

TEST(AvatarUpload, UploadsThroughTheSlotWithProgress) {
    Rig rig;
    rig.svc.respond("POST", "/api/me/avatar/upload-url", [&rig](const FakeRequest&) {
        return FakeReply{200, json::dump(json::Json{{"upload_url", rig.storage.presign("avatars/a.png", "image/png")},
                                                    {"object_key", "avatars/a.png"}})};
    });
    rig.svc.reply("PATCH", "/api/me/avatar", FakeReply{200, R"({"avatar_url":"https://cdn.vantle.test/a.png"})"});
    // The upper-case extension must still come out as png in the slot request.
    const fs::path pic = rig.root.path() / "me.PNG";
    write_file(pic, png_bytes(614400));
    const json::Json reply = rig.ask("profile_upload_avatar", {{"localPath", pic.string()}});
    EXPECT_EQ(reply["data"], (json::Json{{"avatar_url", "https://cdn.vantle.test/a.png"}})) << json::dump(reply);
    const auto slot = rig.svc.requests_to("POST", "/api/me/avatar/upload-url");
    ASSERT_EQ(slot.size(), 1u);
    EXPECT_EQ(json::parse_json(slot[0].body).value(),
              (json::Json{{"content_type", "image/png"}, {"extension", "png"}, {"size_bytes", 614400}}));
    EXPECT_EQ(rig.storage.bytes_of("avatars/a.png"), png_bytes(614400));
    std::vector<std::uint64_t> uploaded;
    // Ends at the full size, or when no event comes for 5 seconds; the comparison after the loop
    // then fails with what arrived.
    while (const auto e = rig.d->wait_event("avatar-progress", 5s)) {
        EXPECT_EQ((*e)["payload"]["key"], "avatar");
        EXPECT_EQ((*e)["payload"]["attempt"], 1);
        EXPECT_EQ((*e)["payload"]["total"], 614400);
        uploaded.push_back((*e)["payload"]["uploaded"]);
        if (uploaded.back() == 614400) break;
    }
    // Progress moves in steps of 262144 bytes: two full steps reach 524288, and the last 90112
    // bytes complete 614400.
    EXPECT_EQ(uploaded, (std::vector<std::uint64_t>{262144, 524288, 614400}));
    const auto patch = rig.svc.requests_to("PATCH", "/api/me/avatar");
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(json::parse_json(patch[0].body).value(), (json::Json{{"object_key", "avatars/a.png"}}));
}

TEST(AvatarUpload, BadFilesAreRefused) {
    Rig rig;
    // The 503 ends the one case that gets past the local checks, so no upload follows.
    rig.svc.reply("POST", "/api/me/avatar/upload-url", FakeReply{503, "{}"});
    const fs::path dir = rig.root.path() / "pics";
    // A folder with a picture's name, and a link to a file that would pass: neither the name nor
    // the target makes up for the wrong kind of file.
    fs::create_directories(dir / "folder.png");
    write_file(dir / "real.png", png_bytes(100));
    fs::create_symlink(dir / "real.png", dir / "link.png");
    write_file(dir / "empty.png", "");
    // 8'388'608 is 8 times 1024 times 1024. That size still passes; one byte more is refused.
    write_file(dir / "big.png", png_bytes(8'388'609));
    write_file(dir / "max.png", png_bytes(8'388'608));
    write_file(dir / "anim.gif", "GIF89a");
    write_file(dir / "noext", png_bytes(100));
    write_file(dir / "x.png", "\xff\xd8\xff\xe0 jpeg bytes");
    struct Case {
        std::string name, error;
        std::size_t slots;  // slot requests the case makes
    };
    const std::vector<Case> cases = {
        {"link.png", "avatar path must not be a symlink", 0},
        {"folder.png", "avatar path is not a regular file", 0},
        {"empty.png", "avatar file is empty", 0},
        {"big.png", "avatar must be smaller than 8 MB", 0},
        {"anim.gif", "GIFs aren't supported as avatars. Use JPG, PNG, or WEBP.", 0},
        {"noext", "Unsupported image format. Use JPG, PNG, or WEBP.", 0},
        {"max.png", "POST https://vantle.test/api/me/avatar/upload-url failed (503 ", 1},
    };
    for (const auto& c : cases) {
        const std::size_t before = rig.svc.requests_to("POST", "/api/me/avatar/upload-url").size();
        const std::string error = error_of(rig.ask("profile_upload_avatar", {{"localPath", (dir / c.name).string()}}));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
        EXPECT_EQ(rig.svc.requests_to("POST", "/api/me/avatar/upload-url").size() - before, c.slots) << c.name;
    }
    // The slot is asked for before the bytes are read; no PUT follows a mismatch.
    rig.svc.respond("POST", "/api/me/avatar/upload-url", [&rig](const FakeRequest&) {
        return FakeReply{200, json::dump(json::Json{{"upload_url", rig.storage.presign("avatars/x.png", "image/png")},
                                                    {"object_key", "avatars/x.png"}})};
    });
    EXPECT_EQ(error_of(rig.ask("profile_upload_avatar", {{"localPath", (dir / "x.png").string()}})),
              "avatar file does not look like a valid png \u2014 magic bytes mismatch");
    EXPECT_TRUE(rig.storage.puts("avatars/x.png").empty());
}

// Test-recorder mode: Discord's hosts reach the fake Discord.
TEST(DiscordAfterShare, AutoPostRecordsThePostAndUnshareRemovesIt) {
    Rig rig(false);
    const std::string hook = rig.discord.webhook("77", "tok1");
    rig.svc.respond("POST", "/api/guest/clips/upload-url", [&rig](const FakeRequest&) {
        return FakeReply{200, json::dump(json::Json{{"upload_url", rig.storage.presign("guest/g1.mp4", "video/mp4")},
                                                    {"share_id", "g1"},
                                                    {"claim_token", "claim-g1"}})};
    });
    rig.svc.reply("POST", "/api/guest/clips",
                  FakeReply{200, R"({"clip":{"share_id":"g1","share_url":"https://vantle.test/c/g1",)"
                                 R"("video_url":"https://storage.test/bucket/guest/g1.mp4",)"
                                 R"("expires_at":"2099-12-30T00:00:00Z","keep_url":"https://vantle.test/keep/g1"}})"});
    rig.svc.reply("DELETE", "/api/guest/clips/g1", FakeReply{204, ""});
    auto share = [&](const fs::path& clip) {
        return rig.ask("share_clip", {{"request", {{"path", clip.string()}, {"title", "Ace"}, {"guest", true}}}});
    };

    // An empty webhook: no post.
    ASSERT_EQ(rig.ask("save_settings", {{"settings", {{"auto_send_to_discord", true}}}})["ok"], true);
    const fs::path quiet = rig.clip("Quiet");
    ASSERT_TRUE(share(quiet).contains("data"));

    ASSERT_EQ(rig.ask("save_settings", {{"settings", {{"discord_webhook_url", hook}}}})["ok"], true);
    const fs::path clip = rig.clip("Posted");
    ASSERT_TRUE(share(clip).contains("data"));
    const auto posted = rig.d->wait_event("discord-posted");
    ASSERT_TRUE(posted) << rig.d->stderr_text();
    EXPECT_EQ((*posted)["payload"], "Ace");
    // One post after two shares also shows that Quiet, shared without a webhook, sent none.
    ASSERT_EQ(rig.discord.posts().size(), 1u);
    EXPECT_EQ(json::parse_json(rig.discord.posts()[0].body).value()["content"], "**Ace**\nhttps://vantle.test/c/g1");
    const json::Json side = rig.ask("get_share_sidecar", {{"path", clip.string()}})["data"];
    // The record keeps the webhook without its token. The DELETE below still needs tok1, so that
    // has to come from elsewhere than the record.
    EXPECT_EQ(side["discord_webhook_url"], "https://discord.com/api/webhooks/77");
    EXPECT_EQ(side["discord_message_id"], "1001");
    EXPECT_EQ(read_file(Rig::record_of(clip)).find("tok1"), std::string::npos);
    EXPECT_EQ(rig.d->stderr_text().find("tok1"), std::string::npos);

    // Unshare: the guest delete with its claim token, then the post.
    EXPECT_TRUE(rig.ask("unshare_clip", {{"path", clip.string()}})["data"].is_null());
    const auto guest_delete = rig.svc.requests_to("DELETE", "/api/guest/clips/g1");
    ASSERT_EQ(guest_delete.size(), 1u);
    EXPECT_EQ(json::parse_json(guest_delete[0].body).value(), (json::Json{{"claim_token", "claim-g1"}}));
    ASSERT_EQ(rig.discord.deletes().size(), 1u);
    EXPECT_EQ(rig.discord.deletes()[0].path, "/api/webhooks/77/tok1/messages/1001");
    EXPECT_FALSE(fs::exists(Rig::record_of(clip)));
    ASSERT_TRUE(rig.d->wait_event("share-deleted"));

    // A refused post: the share still succeeds.
    rig.discord.script_posts("77", "tok1", {FakeReply{404, ""}});
    const fs::path refused = rig.clip("Refused");
    ASSERT_TRUE(share(refused).contains("data"));
    const auto failed = rig.d->wait_event("discord-post-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"], "Discord rejected the webhook (404 Not Found)");
    EXPECT_TRUE(rig.d->wait_stderr("[vantle/discord] auto-send failed: Discord rejected the webhook (404 Not Found)"));
    EXPECT_EQ(rig.discord.posts().size(), 2u);
}

TEST(DiscordAfterShare, LapsedGuestLinkAndThePostCommand) {
    Rig rig(false);
    const std::string hook = rig.discord.webhook("1", "abc");
    // Message 42 was never posted through the fake, so its deletion is answered by hand.
    rig.svc.reply("DELETE", "/api/webhooks/1/abc/messages/42", FakeReply{204, ""});
    // An older record holding the whole webhook with a final slash; the link lapsed.
    const fs::path lapsed = rig.clip(
        "Lapsed", guest_record("g9", "2020-01-01T00:00:00Z",
                               {{"discord_webhook_url", hook + "/"}, {"discord_message_id", "42"}}));
    EXPECT_TRUE(rig.ask("unshare_clip", {{"path", lapsed.string()}})["data"].is_null());
    // A lapsed link needs no guest delete, but its Discord post is still removed.
    EXPECT_TRUE(rig.svc.requests_to("DELETE", "/api/guest/clips/g9").empty());
    ASSERT_EQ(rig.discord.deletes().size(), 1u);
    // The final slash of the stored webhook must not double the one before messages.
    EXPECT_EQ(rig.discord.deletes()[0].path, "/api/webhooks/1/abc/messages/42");
    EXPECT_FALSE(fs::exists(Rig::record_of(lapsed)));
    const auto event = rig.d->wait_event("share-deleted");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json::Json{{"path", lapsed.string()}, {"share_id", "g9"}}));

    // A message id with a letter: no Discord request.
    const fs::path letter = rig.clip(
        "Letter", guest_record("g8", "2020-01-01T00:00:00Z",
                               {{"discord_webhook_url", hook}, {"discord_message_id", "4a"}}));
    // The unusable message id does not hold up the unshare, which still succeeds.
    EXPECT_TRUE(rig.ask("unshare_clip", {{"path", letter.string()}})["data"].is_null());
    EXPECT_EQ(rig.discord.deletes().size(), 1u);

    // The post command: true, and the named clip's record remembers the post.
    const fs::path clip = rig.clip("Shared", guest_record("g7", "2099-01-01T00:00:00Z"));
    // The leading space in the address is trimmed before use.
    const json::Json posted = rig.ask("post_to_discord_webhook", {{"webhookUrl", " " + hook},
                                                                  {"title", "t"},
                                                                  {"shareUrl", "https://vantle.test/c/g7"},
                                                                  {"clipPath", clip.string()}});
    EXPECT_EQ(posted["data"], true) << json::dump(posted);
    // Falls back to null when there is no post, so that the comparison fails instead of the index
    // going out of range.
    const json::Json first = [&] {
        const auto p = rig.discord.posts();
        return p.empty() ? json::Json() : json::Json(p[0].target);
    }();
    // wait=true makes Discord answer with the created message, whose id goes into the record.
    EXPECT_EQ(first, "/api/webhooks/1/abc?wait=true&with_components=true");
    const json::Json side = rig.ask("get_share_sidecar", {{"path", clip.string()}})["data"];
    EXPECT_EQ(side["discord_webhook_url"], "https://discord.com/api/webhooks/1");
    EXPECT_EQ(side["discord_message_id"], "1001");
    // A clip outside the clip folders: refused, nothing posted.
    const fs::path outside = rig.root.path() / "elsewhere.mp4";
    write_file(outside, "x");
    EXPECT_FALSE(error_of(rig.ask("post_to_discord_webhook", {{"webhookUrl", hook},
                                                              {"shareUrl", "https://vantle.test/c/g7"},
                                                              {"clipPath", outside.string()}}))
                     .empty());
    // The host is compared with its case, so capitals are refused.
    EXPECT_EQ(error_of(rig.ask("post_to_discord_webhook",
                               {{"webhookUrl", "https://DISCORD.com/api/webhooks/1/abc"}, {"shareUrl", "x"}})),
              "That doesn't look like a Discord webhook URL. Create one in Server Settings \u2192 Integrations \u2192 "
              "Webhooks.");
    EXPECT_EQ(rig.discord.posts().size(), 1u);
}

}  // namespace
}  // namespace vantle::testing
