// Discord presence in process: the details line and activity, the art key, the art
// list fetch, the IPC socket search and its faults, and what the loop sends tick by tick.
#include "integrations/discord/presence.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "e2e/harness.h"
#include "core/settings_record.h"
#include "json/writer.h"
#include "web/auth_state.h"
#include "web/fake_service.h"
#include "web/memory_secret_store.h"
#include "web/test_hook.h"

namespace vantle::discord {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// One IPC frame read from a peer's end: opcode and parsed payload; none at the end or
// when nothing is waiting (with `wait` false).
std::optional<std::pair<std::uint32_t, Json>> read_frame(int fd, bool wait = true) {
    unsigned char head[8];
    // With MSG_WAITALL the call blocks until all eight header bytes are in, and comes back short
    // only at the end of the stream or on an error; with MSG_DONTWAIT an empty socket gives -1 at
    // once. Any count but 8 therefore means that there is no frame.
    const ssize_t n = ::recv(fd, head, sizeof head, wait ? MSG_WAITALL : MSG_DONTWAIT);
    if (n != 8) return std::nullopt;
    // Both header words are little-endian: opcode 1 arrives as 01 00 00 00. The top byte is cast
    // before the shift because head[3] would otherwise be promoted to a signed int, where a value
    // of 128 or more does not fit after shifting by 24.
    const std::uint32_t op = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    const std::uint32_t len = head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    std::string payload(len, '\0');
    // An empty payload skips the second read, and a payload that ends early counts as no frame.
    if (len && ::recv(fd, payload.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return std::nullopt;
    // A payload that does not parse becomes the JSON string "unreadable", so a test sees a frame
    // with wrong content rather than no frame at all.
    return std::make_pair(op, json::parse_json(payload).value_or(Json("unreadable")));
}

// Writes a frame that may lie about itself: `len` replaces the length in the header and leaves the
// payload as it is. Only the low byte of `op` is written, so opcodes must stay below 256.
// MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with SIGPIPE.
void send_raw_frame(int fd, std::uint32_t op, std::string_view payload, std::optional<std::uint32_t> len = {}) {
    const std::uint32_t l = len.value_or(static_cast<std::uint32_t>(payload.size()));
    // The length goes out low byte first: 64 * 1024 + 1 is 0x00010001 and is sent as 01 00 01 00.
    unsigned char head[8] = {static_cast<unsigned char>(op), 0, 0, 0, static_cast<unsigned char>(l & 0xFF),
                             static_cast<unsigned char>((l >> 8) & 0xFF), static_cast<unsigned char>((l >> 16) & 0xFF),
                             static_cast<unsigned char>(l >> 24)};
    (void)::send(fd, head, 8, MSG_NOSIGNAL);
    (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
}

// A listening Unix socket at `path`, answering one connection with `serve`.
struct IpcPeer {
    int listen_fd = -1;
    std::thread thread;
    // Binding and listening happen before the thread starts, so a client may connect as soon as
    // the constructor returns; the kernel queues it until the thread accepts.
    IpcPeer(const fs::path& path, std::function<void(int)> serve) {
        fs::create_directories(path.parent_path());
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed, so copying one byte less than the array holds leaves the
        // terminator in place. A longer path would be cut, and the socket would end up under
        // another name.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
        ::listen(listen_fd, 4);
        // The thread uses `this`, so the peer must stay where it was built until the destructor
        // has joined the thread.
        thread = std::thread([this, serve = std::move(serve)] {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the socket down before any client came; `serve` is
            // then not called.
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    // The order matters. The shutdown wakes an accept that still blocks, the join waits for
    // `serve` to finish, and only then is the descriptor closed, so its number cannot be reused
    // under the thread. A `serve` that is already running is not cut short.
    ~IpcPeer() {
        ::shutdown(listen_fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listen_fd);
    }
};

// The reply that makes discord_ipc_connect succeed when it comes in a frame with opcode 1.
const char* kReady = R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY"})";

// The baseline of the cases: all fields but the status keep their defaults, so a case shows
// exactly what it changes.
PresenceSnapshot idle() {
    PresenceSnapshot s;
    s.status = "idle";
    return s;
}

TEST(DiscordPresence, DetailsFollowTheStatusTheTemplatesAndTheCustomText) {
    struct Case {
        const char* what;
        std::function<void(PresenceSnapshot&)> set;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"idle", [](auto&) {}, "Ready to clip"},
        {"idle template, no replacement", [](auto& s) { s.template_idle = " Chilling {game} "; }, "Chilling {game}"},
        {"recording template", [](auto& s) {
             // The game's name takes the place of {game}, and the words around it stay.
             s.status = "capturing";
             s.game = "Dota 2";
             s.template_recording = "Playing {game} live";
         },
         "Playing Dota 2 live"},
        {"recording template without a game", [](auto& s) {
             // With no game the placeholder is filled with "Vantle", while the built-in text below
             // leaves the name out and says just "Clipping".
             s.status = "capturing";
             s.template_recording = "Playing {game} live";
         },
         "Playing Vantle live"},
        {"recording default", [](auto& s) { s.status = "capturing"; s.game = "Dota 2"; }, "Clipping Dota 2"},
        {"recording without a game", [](auto& s) { s.status = "capturing"; }, "Clipping"},
        {"saving template of spaces", [](auto& s) {
             // A template of nothing but spaces counts as not set, so the built-in saving text
             // with the game's name is used.
             s.status = "saving";
             s.game = "Dota 2";
             s.template_saving = "   ";
         },
         "Saving clip from Dota 2"},
        {"screen recording", [](auto& s) { s.status = "saving"; s.screen_recording = true; }, "Recording screen"},
        {"custom text wins", [](auto& s) {
             // The custom text is shown as written: {game} stays in it although a game is set, and
             // the status has no say.
             s.status = "capturing";
             s.game = "Dota 2";
             s.custom.text = "Grinding {game}";
         },
         "Grinding {game}"},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for each case keeps one case's fields from reaching the next.
        PresenceSnapshot s = idle();
        c.set(s);
        EXPECT_EQ(presence_details(s), c.details) << c.what;
    }
}

TEST(DiscordPresence, TheActivityCarriesNameAssetsButtonsAndStart) {
    PresenceSnapshot s = idle();
    s.status = "capturing";
    // The game's name is cut, not the suffix: 116 letters and the 12 characters of " with Vantle"
    // make 128.
    s.game = std::string(200, 'g');
    s.profile_url = "https://vantle.test/u/ann";
    // A label without a URL makes no button, so the two buttons checked below are the download
    // link and the profile link.
    s.custom.button_label = "Only a label";
    Json a = presence_activity(s, 1700000000);
    EXPECT_EQ(a["name"], std::string(116, 'g') + " with Vantle");
    EXPECT_EQ(a["timestamps"], (Json{{"start", 1700000000}}));
    EXPECT_EQ(a["type"], 0);
    // Without an art key the logo is the large image and the small one marks the recording. With a
    // key, further down, the game's art takes the large place and the logo moves to the small one.
    EXPECT_EQ(a["assets"], (Json{{"large_image", "vantle_logo"},
                                 {"large_text", "Vantle - instant replay"},
                                 {"small_image", "recording_dot"},
                                 {"small_text", "Recording"}}));
    ASSERT_EQ(a["buttons"].size(), 2u);
    EXPECT_EQ(a["buttons"][0]["label"], "Get Vantle");
    EXPECT_EQ(a["buttons"][1], (Json{{"label", "Follow on Vantle"}, {"url", "https://vantle.test/u/ann"}}));

    // The same snapshot goes on, still capturing. The label set earlier now has a URL beside it,
    // which completes the custom button.
    s.game = "Dota 2";
    s.art_key = "dota_2";
    s.custom.button_url = "https://example.test/me";
    // Despite its name this text follows the logo: with game art in the large place it shows up as
    // small_text.
    s.custom.large_image_text = "Mine";
    s.profile_url.reset();
    a = presence_activity(s, std::nullopt);
    // Without a start time the whole timestamps key is left out rather than set to null.
    EXPECT_FALSE(a.contains("timestamps"));
    EXPECT_EQ(a["assets"], (Json{{"large_image", "dota_2"},
                                 {"large_text", "Dota 2"},
                                 {"small_image", "vantle_logo"},
                                 {"small_text", "Mine"}}));
    // The complete custom button stands alone here; the download button is no longer added.
    EXPECT_EQ(a["buttons"], Json::array({{{"label", "Only a label"}, {"url", "https://example.test/me"}}}));
}

TEST(DiscordPresence, ArtKeysComeFromSlugsEditionsAndAliases) {
    const std::set<std::string> assets = {"counter_strike_2", "the_witcher_3_wild_hunt", "tom_clancy_s_rainbow_six_siege",
                                          "rainbowsix"};
    // A slug is in lower case, and a run of punctuation and spaces becomes one underscore: ": "
    // between the words gives a single "_".
    EXPECT_EQ(game_art_candidates("Counter-Strike: Global Offensive"),
              std::vector<std::string>{"counter_strike_global_offensive"});
    // The game's own slug is not among the assets, so this key can only come from an alias.
    EXPECT_EQ(game_art_key("Counter-Strike: Global Offensive", assets), "counter_strike_2");
    // The first candidate is the whole title's slug cut to length, here 31 characters with no
    // underscore left at the end. The second drops what follows the dash, and that is the one the
    // assets hold.
    EXPECT_EQ(game_art_candidates("The Witcher 3: Wild Hunt \xE2\x80\x93 Game of the Year Edition"),
              (std::vector<std::string>{"the_witcher_3_wild_hunt_game_of", "the_witcher_3_wild_hunt"}));
    EXPECT_EQ(game_art_key("The Witcher 3: Wild Hunt \xE2\x80\x93 Game of the Year Edition", assets),
              "the_witcher_3_wild_hunt");
    // The apostrophe separates words and gives "clancy_s", while the registered sign vanishes and
    // the space after it makes the underscore.
    EXPECT_EQ(game_art_key("Tom Clancy's Rainbow Six\xC2\xAE Siege", assets), "tom_clancy_s_rainbow_six_siege");
    // With no space beside it the sign leaves nothing behind, so the two words join into
    // "rainbowsix".
    EXPECT_EQ(game_art_key("Rainbow\xC2\xAESix", assets), "rainbowsix");
    // A title of signs or punctuation alone has nothing left to make a slug from, and gives no key
    // rather than an empty one.
    EXPECT_EQ(game_art_key("\xE2\x84\xA2", assets), std::nullopt);
    EXPECT_EQ(game_art_key("?!", assets), std::nullopt);
    EXPECT_EQ(game_art_key("Unknown Game", assets), std::nullopt);
}

TEST(DiscordPresence, TheArtListIsFetchedFromDiscordsApi) {
    testing::FakeService svc;
    web::TestNetwork hook = svc.network();
    // Requests for discord.com now land on the fake service, so the code under test keeps its real
    // host name and path.
    hook.hosts["discord.com"] = svc.target();
    web::test_hook_testing::set(hook);
    const std::string path = std::string("/api/v10/oauth2/applications/") + kDiscordApplicationId + "/assets";
    // The three replies are used up in order, one for each fetch below. In the first, the entry
    // without a name, the bare number and the entry whose name is a number are skipped without
    // failing the rest.
    svc.script("GET", path,
               {testing::FakeReply(200, R"(  [{"name":"dota_2","id":"1"},{"id":"2"},7,{"name":3},{"name":"cs2"}])"),
                testing::FakeReply(500, "{}"), testing::FakeReply(200, R"({"name":"x"})")});
    auto names = fetch_discord_art_assets(kDiscordApplicationId);
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(*names, (std::set<std::string>{"cs2", "dota_2"}));
    EXPECT_EQ(svc.requests_to("GET", path).at(0).header("user-agent"), "Vantle");
    EXPECT_FALSE(fetch_discord_art_assets(kDiscordApplicationId).ok());
    // The third reply has status 200 but is an object where a list is expected, which is an error
    // and not an empty set.
    EXPECT_FALSE(fetch_discord_art_assets(kDiscordApplicationId).ok());
    // The hook is set for the whole process and would redirect the requests of later tests if it
    // stayed.
    web::test_hook_testing::set(std::nullopt);
}

TEST(DiscordPresence, TheSocketSearchTakesOnlyOurSocketsAndGivesUpOnBadPeers) {
    testing::TempDir dir;
    const fs::path base = dir.path();
    {
        auto r = discord_ipc_connect({base});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "failed to find IPC socket");
    }
    // A plain file and another user's socket are passed over; the flatpak socket of
    // index 1 is ours.
    testing::write_file(base / "discord-ipc-0", "not a socket");
    IpcPeer foreign(base / "app/com.discordapp.Discord/discord-ipc-0", [](int) {});
    // Giving a file to another user needs the privilege to do so, so an ordinary user's run stops
    // at this line.
    ASSERT_EQ(::chown((base / "app/com.discordapp.Discord/discord-ipc-0").c_str(), 65534, 65534), 0);
    Json hello;
    {
        // The inner block matters: the peer's destructor joins its thread, so `hello` is fully
        // written before it is compared below. `hello` is declared outside because the thread
        // writes to it by reference.
        IpcPeer ours(base / ".flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-1", [&](int fd) {
            if (auto f = read_frame(fd)) hello = f->second;
            send_raw_frame(fd, 1, kReady);
        });
        // The first base directory does not exist, so the search has to go on to the second one.
        auto r = discord_ipc_connect({base / "missing", base});
        ASSERT_TRUE(r.ok()) << r.error();
        ::close(*r);
    }
    EXPECT_EQ(hello, (Json{{"client_id", kDiscordApplicationId}, {"v", 1}}));

    struct Case {
        const char* what;
        std::function<void(int)> serve;
        std::string error;
    };
    // The cases fail one step later each time: in reading the frame (a length of 65537 with no
    // bytes behind it, or no answer), in decoding (the byte FF occurs in no UTF-8 text), and in
    // parsing ("{" is valid UTF-8 but unfinished JSON). The silent peer makes its case last at
    // least seven seconds, since the destructor waits for its thread.
    const std::vector<Case> cases = {
        {"a huge length", [](int fd) { (void)read_frame(fd); send_raw_frame(fd, 1, "", 64 * 1024 + 1); },
         "failed to read to IPC socket"},
        {"a silent peer", [](int fd) { (void)read_frame(fd); std::this_thread::sleep_for(7s); },
         "failed to read to IPC socket"},
        {"not UTF-8", [](int fd) { (void)read_frame(fd); send_raw_frame(fd, 1, "\"\xFF\""); },
         "failed to recieve valid UTF-8 response"},
        {"not JSON", [](int fd) { (void)read_frame(fd); send_raw_frame(fd, 1, "{"); }, "failed to parse response json"},
    };
    for (const auto& c : cases) {
        testing::TempDir d;
        // Indexes 0 to 2 are absent here, so the search must pass over the gaps to reach 3.
        IpcPeer peer(d.path() / "discord-ipc-3", c.serve);
        auto r = discord_ipc_connect({d.path()});
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(DiscordPresence, TheLoopSendsOnChangeOnlyAndClearsWhenSwitchedOff) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int peer = pair[1];
    int connects = 0, fetches = 0;
    // The first attempt fails and later ones hand over pair[0]. From then on that end is the
    // loop's to close; the test closes only its own.
    PresenceLoop loop([&]() -> Result<int> { return ++connects == 1 ? Err("failed to find IPC socket") : Result<int>(pair[0]); },
                      [&]() -> Result<std::set<std::string>> {
                          ++fetches;
                          return std::set<std::string>{"dota_2"};
                      });

    // No Discord yet: nothing sent; then connected, the activity goes out once.
    loop.tick(idle());
    EXPECT_FALSE(loop.connected());
    // The failed attempt does not hold back the next: this tick connects and sends its activity at
    // once.
    loop.tick(idle());
    ASSERT_TRUE(loop.connected());
    auto f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 1u);
    EXPECT_EQ(f->second["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(f->second["args"]["pid"], ::getpid());
    EXPECT_EQ(f->second["args"]["activity"]["details"], "Ready to clip");
    EXPECT_EQ(f->second["nonce"].get<std::string>().size(), 36u);
    // A nonce has the form of a version 4 UUID: 36 characters, with the version digit at index 14,
    // after groups of 8 and 4 and their two hyphens.
    EXPECT_EQ(f->second["nonce"].get<std::string>()[14], '4');
    for (int i = 0; i < 10; ++i) loop.tick(idle());
    // The read must not wait here, since with nothing sent a blocking one would hang the test.
    EXPECT_FALSE(read_frame(peer, false)) << "unchanged ticks send nothing";

    // Recording a game: its art, a start that stays through a save, gone when idle.
    PresenceSnapshot rec = idle();
    rec.status = "capturing";
    rec.game = "Dota 2";
    loop.tick(rec);
    f = read_frame(peer);
    ASSERT_TRUE(f);
    // Kept to compare with the next frame: going from capturing to saving must not restart the
    // elapsed time.
    const Json start = f->second["args"]["activity"]["timestamps"]["start"];
    EXPECT_TRUE(start.is_number_unsigned());
    EXPECT_EQ(f->second["args"]["activity"]["assets"]["large_image"], "dota_2");
    rec.status = "saving";
    loop.tick(rec);
    f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second["args"]["activity"]["timestamps"]["start"], start);
    EXPECT_EQ(f->second["args"]["activity"]["details"], "Saving clip from Dota 2");
    loop.tick(idle());
    f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->second["args"]["activity"].contains("timestamps"));
    // One fetch served all the ticks so far, so the art list is kept and not asked for again when
    // the activity changes.
    EXPECT_EQ(fetches, 1);

    // Switched off: one null activity and a close frame, then silence.
    PresenceSnapshot off = idle();
    off.enabled = false;
    loop.tick(off);
    f = read_frame(peer);
    ASSERT_TRUE(f);
    // The null activity has to come before the close frame, as it takes the old one off the
    // profile while the connection still stands.
    EXPECT_TRUE(f->second["args"]["activity"].is_null());
    f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 2u);
    EXPECT_EQ(f->second, Json::object());
    EXPECT_FALSE(loop.connected());
    loop.tick(off);
    // Still two, the failed attempt and the good one: a tick while switched off does not connect
    // again.
    EXPECT_EQ(connects, 2);
    ::close(peer);
}

// The custom texts the state keeps belong to one account: only that account, signed in,
// shows them; another signed-in account has its own still to read.
TEST(DiscordPresence, TheSnapshotShowsTheCustomTextsOfTheSignedInAccountOnly) {
    vantle::testing::TempDir dir;
    // One state serves all the cases, so each of them writes both the texts and the account anew.
    auto state = std::make_shared<SharedState>(settings_default());
    const CustomPresence saved{"Grinding", "Watch", "https://example.test/live", "Mine"};
    struct Case {
        const char* name;
        std::optional<web::AuthState> signed_in;  // none: no sign-in record at all
        std::optional<std::uint64_t> kept_for;
        bool shown;
        std::optional<std::uint64_t> unread;
    };
    const web::User ann{42, "Ann", "", std::nullopt, "ann"};
    const web::User bob{7, "Bob", "", std::nullopt, "bob"};
    // An unread account is reported only when someone is known to be signed in and the texts are
    // not theirs: with 42 kept and account 7 signed in, the snapshot has no custom texts and 7 is
    // still to read.
    const std::vector<Case> cases = {
        {"kept for the signed-in account", web::AuthState::authenticated(ann), 42, true, std::nullopt},
        {"while its token is renewed", web::AuthState::refreshing(ann), 42, true, std::nullopt},
        {"kept for another account", web::AuthState::authenticated(bob), 42, false, 7},
        {"none kept yet", web::AuthState::authenticated(ann), std::nullopt, false, 42},
        {"signed out", web::AuthState::anonymous(), 42, false, std::nullopt},
        {"account not known yet", web::AuthState::rehydrating(), 42, false, std::nullopt},
        {"no sign-in record", std::nullopt, 42, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block ends the lock before the snapshot is taken from the same state.
            auto st = lock_or_recover(*state);
            st->custom_presence = saved;
            st->custom_presence_account = c.kept_for;
        }
        auto auth = std::make_shared<web::AuthShared>(
            web::SessionStorage{std::make_shared<vantle::testing::MemorySecretStore>(), dir.path(), false},
            std::make_shared<platform::ManualClock>());
        if (c.signed_in) auth->state = *c.signed_in;
        // 99 is neither account's number nor empty, so the check fails unless the call writes the
        // value, also when there is nothing to read.
        std::optional<std::uint64_t> unread = 99;
        const PresenceSnapshot snap = take_presence_snapshot(*state, c.signed_in ? auth.get() : nullptr, &unread);
        EXPECT_EQ(snap.custom, c.shown ? saved : CustomPresence{});
        EXPECT_EQ(unread, c.unread);
    }
}

// A connected loop starts reading the account's saved texts beside it and sends the
// activity without waiting for them. A read that still runs is not started again, an
// ended one of the same account waits its minute, another account's starts at once;
// nothing is read while Discord is away.
TEST(DiscordPresence, TheLoopReadsTheSavedTextsBesideItOnceDiscordListens) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int peer = pair[1];
    bool discord_up = false;
    int reads = 0;
    // Holding the tasks back lets the test decide when a read ends, with no threads or sleeping.
    std::vector<std::function<void()>> started;  // the reads, not run until the test runs them
    PresenceLoop loop([&]() -> Result<int> { return discord_up ? Result<int>(pair[0]) : Err("failed to find IPC socket"); },
                      [] { return Result<std::set<std::string>>(std::set<std::string>{}); },
                      [&]() -> Result<bool> {
                          // The read fails on purpose: a failed one must count as ended and still
                          // hold back the next for the same account.
                          ++reads;
                          return Err("read /api/me: connection refused");
                      },
                      [&](std::function<void()> task) { started.push_back(std::move(task)); });
    loop.tick(idle(), 42);
    EXPECT_TRUE(started.empty()) << "Discord is not listening";

    discord_up = true;
    loop.tick(idle(), 42);
    ASSERT_EQ(started.size(), 1u);
    auto f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second["args"]["activity"]["details"], "Ready to clip") << "sent while the read waits";
    loop.tick(idle(), 42);
    EXPECT_EQ(started.size(), 1u) << "the read still runs";

    // Running the task by hand is what ends the read; until then the loop takes it as still going.
    started[0]();
    EXPECT_EQ(reads, 1);
    loop.tick(idle(), 42);
    EXPECT_EQ(started.size(), 1u) << "the same account's read waits its minute";
    loop.tick(idle(), 7);
    ASSERT_EQ(started.size(), 2u) << "another account's is read at once";
    started[1]();
    EXPECT_EQ(reads, 2);

    // Once the state holds the texts, the snapshot carries them and nothing is read.
    PresenceSnapshot held = idle();
    held.custom = CustomPresence{"Grinding {game}", "Watch", "https://example.test/live", std::nullopt};
    loop.tick(held);
    EXPECT_EQ(started.size(), 2u);
    // The idle ticks in between changed nothing and sent nothing, so the next frame in the socket
    // is the one with the custom text.
    f = read_frame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second["args"]["activity"]["details"], "Grinding {game}");
    EXPECT_FALSE(read_frame(peer, false));
    ::close(peer);
}

}  // namespace
}  // namespace vantle::discord
