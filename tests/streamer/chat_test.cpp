// The Twitch chat reader: IRC lines into events (tags, prefixes, PING, joining, the
// reasons to reconnect, hype words and clip votes, bad input), and the reader's waits
// between attempts on a manual clock with a socketpair for a connection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <regex>
#include <thread>

#include "streamer/chat_connect.h"
#include "streamer/twitch_chat.h"
#include "streamer/streamer_fixture.h"

namespace vantle::streamer {
namespace {

using namespace std::chrono_literals;

// A nick is the prefix up to its '!', or the whole prefix when it has none, as with tmi.twitch.tv;
// a line without a prefix leaves it empty. A line that opens with '@' or ':' and has no space
// holds no command after that part, so parsing must fail.
TEST(ChatLines, ParseTagsPrefixesAndTrailing) {
    struct Case {
        std::string line;
        bool ok;
        std::string nick, command, trailing;
    };
    const std::vector<Case> cases = {
        {"@badge-info=;color= :nick!nick@host PRIVMSG #chan :hello there", true, "nick", "PRIVMSG", "hello there"},
        {":tmi.twitch.tv 366 justinfan1 #chan :End of /NAMES list", true, "tmi.twitch.tv", "366", "End of /NAMES list"},
        {"PING :abc123", true, "", "PING", "abc123"},
        {"RECONNECT", true, "", "RECONNECT", ""},
        {"@tags-without-a-space", false, "", "", ""},
        {":prefix-without-a-space", false, "", "", ""},
    };
    for (const auto& c : cases) {
        IrcLine l;
        EXPECT_EQ(parse_irc_line(c.line, l), c.ok) << c.line;
        // A refused line makes no promise about what is left in l, so its fields are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(l.nick, c.nick) << c.line;
        EXPECT_EQ(l.command, c.command) << c.line;
        EXPECT_EQ(l.trailing, c.trailing) << c.line;
    }
}

// Hype looks at whole words with the punctuation around them removed and letter case ignored:
// "(pog)" counts, "pogs" does not. A vote is stricter about punctuation: "!clip!" and "x!clip"
// fail, while a tab separates words as a space does. An empty command matches nothing.
TEST(ChatLines, HypeWordsAndClipVotes) {
    const std::vector<std::pair<std::string, bool>> hype = {
        {"POGGERS!!!", true}, {"that was (pog)", true}, {"W", true},   {"kekw", true},
        {"pogs", false},      {"lol", false},           {"abcdefghijklmnop", false},
        {"!!! ...", false},   {"\xC2\xA0pogchamp\xE3\x80\x80", true},  // no-break and ideographic spaces
    };
    for (const auto& [text, want] : hype) EXPECT_EQ(chat_hype(text), want) << text;
    const std::vector<std::tuple<std::string, std::string, bool>> votes = {
        {"!CLIP now", "!clip", true}, {"!clip!", "!clip", false}, {"x!clip", "!clip", false},
        {"ok\t!clip", "!clip", true}, {"!clip", "", false},
    };
    for (const auto& [text, command, want] : votes) EXPECT_EQ(chat_votes(text, command), want) << text;
}

TEST(ChatConnect, RootsAreBuiltIn) {
    // Debian's bundle holds well over a hundred public roots.
    EXPECT_GT(builtin_root_count(), 100u);
    // With a start position of 0, rfind can match at the very beginning or not at all, so 0 means
    // the text starts with the PEM header.
    EXPECT_EQ(builtin_root_certificates().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

// A stream that keeps what is written and can refuse to write.
struct WrittenStream final : ChatStream {
    std::string written;
    bool fail = false;
    // Bytes reach the session through take(), so this stream has nothing to deliver and just
    // reports a timeout.
    Read read(char*, std::size_t, std::size_t&) override { return Read::TimedOut; }
    bool write_all(std::string_view b) override {
        if (fail) return false;
        written.append(b);
        return true;
    }
};

// Members are initialised in the order they are declared, and the session is built from the
// channel's sender and the stream, so both must stay above it.
struct SessionRig {
    std::pair<StreamerSender, StreamerReceiver> ch = make_streamer_channel();
    WrittenStream stream;
    ChatSession session{ch.first, stream, "justinfan12345678", std::string("!clip")};
    ChatSession::Outcome take(const std::string& bytes) { return session.take(bytes.data(), bytes.size()); }
    // Empties the channel, so a second call returns just what was sent since the first. std::get
    // throws if an input is not a ChatInput, which fails the test.
    std::vector<ChatEvent> events() {
        std::vector<ChatEvent> out;
        std::optional<StreamerInput> in;
        while (ch.second.try_receive(in) == StreamerReceiver::Got::Message) out.push_back(std::get<ChatInput>(*in).event);
        return out;
    }
};

TEST(ChatSession, MessagesBecomeEventsWhateverTheirBytes) {
    SessionRig r;
    const std::string nick32(32, 'a'), nick33(33, 'b');
    // One take() carries nine lines. The six PRIVMSG lines become events in order, even with a
    // doubled carriage return or bytes that are not UTF-8; the two malformed lines and the JOIN
    // give none, and none of them ends the session.
    ASSERT_EQ(r.take(std::string("@badge-info=;color= :nick!nick@host PRIVMSG #chan :hello there\r\n"
                     ":Ann!ann@h PRIVMSG #chan :!CLIP now\r\n"
                     ":c PRIVMSG #chan :POGGERS!!!\r\r\n"
                     ":d PRIVMSG #chan :\xFF\xFE kekw \xC3\r\n") +
                     ":" + nick33 + " PRIVMSG #chan :!clip\r\n:" + nick32 + " PRIVMSG #chan :!clip\r\n"
                     "@no-space\r\n:no-space\r\n:x JOIN #chan\r\n"),
              ChatSession::Outcome::Go);
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 6u);
    for (const auto& e : ev) EXPECT_EQ(e.kind, ChatEvent::Kind::Message);
    EXPECT_FALSE(ev[0].hype);
    EXPECT_FALSE(ev[0].voter);
    // Both sides ignore letter case: "!CLIP" matches the command "!clip", and the voter is kept as
    // "ann" though the prefix said "Ann". One viewer is thus the same voter however the name is
    // written.
    EXPECT_EQ(ev[1].voter, "ann");
    EXPECT_TRUE(ev[2].hype);
    EXPECT_TRUE(ev[3].hype);
    EXPECT_FALSE(ev[4].voter);  // a 33-byte nick
    EXPECT_EQ(ev[5].voter, nick32);
    // The JOIN came from x, not from the session's own nick, so it does not count as having
    // joined.
    EXPECT_FALSE(r.session.joined());
}

TEST(ChatSession, PingsJoiningAndReasonsToEnd) {
    SessionRig r;
    // The 366 reply and the session's own JOIN, written in another letter case, arrive together
    // and must still yield a single Connected event. The second PING has no colon before its text,
    // yet its PONG gets one.
    ASSERT_EQ(r.take("PING :abc123\r\nPING abc\r\n:tmi 366 me #chan :End\r\n:JustinFan12345678!x@y JOIN #chan\r\n"),
              ChatSession::Outcome::Go);
    EXPECT_EQ(r.stream.written, "PONG :abc123\r\nPONG :abc\r\n");
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 1u);  // connected once
    EXPECT_EQ(ev[0].state, ChatState::Connected);
    EXPECT_TRUE(r.session.joined());

    // 20,000 bytes without a line feed are dropped; the next line is still read.
    const std::string junk(20'000, 'x');
    // The junk goes in as four slices of 4096 bytes and a last one of 3616, since substr stops at
    // the end of the string.
    for (std::size_t at = 0; at < junk.size(); at += 4096) ASSERT_EQ(r.take(junk.substr(at, 4096)), ChatSession::Outcome::Go);
    // No line feed separates the junk from this PING, so it can be answered only if none of the
    // junk is still held in front of it.
    ASSERT_EQ(r.take("PING :after\r\n"), ChatSession::Outcome::Go);
    // "PONG :after" and its line ending are 13 bytes; the tail is compared because the two earlier
    // PONGs are still in written.
    EXPECT_EQ(r.stream.written.substr(r.stream.written.size() - 13), "PONG :after\r\n");

    struct End {
        std::string line;
        ChatSession::Outcome outcome;
        std::string reason;
    };
    for (const End& e : std::vector<End>{
             {":tmi NOTICE * :Login authentication failed\r\n", ChatSession::Outcome::End, CHAT_LOGIN_REFUSED},
             {":tmi NOTICE #chan :Slow mode\r\n", ChatSession::Outcome::Go, ""},
             {":tmi RECONNECT\r\n", ChatSession::Outcome::End, CHAT_RECONNECT},
             {"PING :x\r\n", ChatSession::Outcome::End, CHAT_LOST},
         }) {
        SessionRig fresh;
        // Writing fails in each case, but it decides just the PING one: the PONG cannot be sent,
        // so the session ends with CHAT_LOST. The other outcomes follow from the line received.
        fresh.stream.fail = true;
        EXPECT_EQ(fresh.take(e.line), e.outcome) << e.line;
        EXPECT_EQ(fresh.session.reason(), e.reason) << e.line;
    }
    // The engine gone: the reader must stop.
    SessionRig gone;
    { auto drop = std::move(gone.ch.second); }
    // The receiver was moved into a local that died with its block, so the event has nowhere to
    // go. That is Gone, a different outcome from End, after which a reader may connect again.
    EXPECT_EQ(gone.take(":a PRIVMSG #c :hi\r\n"), ChatSession::Outcome::Gone);
}

// Connections the reader asks for: each call takes the next planned answer; past the
// plan it sets the stop flag and fails.
struct Connections {
    // The reader's thread runs the connector while the test thread polls for a connection, so
    // calls and ours are touched under this lock. The plan is filled in before the thread starts.
    std::mutex mu;
    std::vector<bool> plan;  // true: a socketpair connection, false: a failure
    std::size_t calls = 0;
    std::vector<int> ours;  // the test's ends
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    ChatConnector connector() {
        // The lambda holds a plain pointer to this object, which therefore has to outlive the
        // reader's thread.
        return [this]() -> Result<std::unique_ptr<ChatStream>> {
            std::lock_guard lk(mu);
            const std::size_t k = calls++;
            if (k >= plan.size()) {
                // The flag is set before the failure is returned, so the reader can already see it
                // when it handles that failure.
                stop->store(true);
                return Err("refused");
            }
            if (!plan[k]) return Err("refused");
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Err("socketpair");
            ours.push_back(fds[1]);
            return std::unique_ptr<ChatStream>(std::make_unique<SocketChatStream>(fds[0]));
        };
    }
    // The test's end of the latest connection, once the reader has one.
    int last_ours() {
        // Polls for up to 3000 × 10 ms = 30 s. The lock is released before each sleep, or the
        // connector could not add the connection being waited for.
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lk(mu);
                if (!ours.empty()) return ours.back();
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~Connections() {
        for (int fd : ours) ::close(fd);
    }
};

ChatReaderConfig reader_config(StreamerSender tx, Connections& c, std::shared_ptr<platform::Clock> clock) {
    ChatReaderConfig cfg;
    cfg.events = std::move(tx);
    cfg.channel = "chan";
    cfg.clip_command = "!clip";
    cfg.connect = c.connector();
    // The same flag the connector sets past its plan, which is how a planned run comes to its end.
    cfg.stop = c.stop;
    cfg.clock = std::move(clock);
    return cfg;
}

std::vector<std::string> failure_texts(const std::vector<ChatEvent>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev)
        if (e.kind == ChatEvent::Kind::State && e.state == ChatState::Failed) out.push_back(e.message.value_or(""));
    return out;
}

TEST(ChatReader, WaitsDoubleUpToAMinute) {
    auto clock = std::make_shared<platform::ManualClock>();
    auto [tx, rx] = make_streamer_channel();
    Connections c;
    // Seven planned failures give seven waits; the eighth call is past the plan and raises the
    // stop flag.
    c.plan.assign(7, false);
    std::thread t(run_twitch_chat, reader_config(std::move(tx), c, clock));
    t.join();
    std::vector<ChatEvent> seen;
    chat_events(rx, seen, 100, 0ms);
    std::vector<std::string> want;
    // Doubling 32 would give 64, so the sixth wait is held at 60 and the seventh stays there.
    for (int s : {2, 4, 8, 16, 32, 60, 60}) want.push_back(fmt::format("{} Retrying in {} s.", CHAT_CONNECT_FAILED, s));
    EXPECT_EQ(failure_texts(seen), want);
    // Each attempt announced itself; the stop during the eighth sent nothing more.
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen.back().state, ChatState::Connecting);
}

TEST(ChatReader, AConnectionThatHeldStartsTheWaitsOver) {
    struct Case {
        std::chrono::seconds held;
        int next_wait;
    };
    // The planned first failure has already used the 2 s wait. A connection held for 45 s starts
    // again at 2, while one held for 20 s carries on to 4.
    for (const Case& k : {Case{45s, 2}, Case{20s, 4}}) {
        auto clock = std::make_shared<platform::ManualClock>();
        auto [tx, rx] = make_streamer_channel();
        Connections c;
        c.plan = {false, true};
        std::thread t(run_twitch_chat, reader_config(std::move(tx), c, clock));
        std::vector<ChatEvent> seen;
        ASSERT_EQ(chat_events(rx, seen, 3).size(), 3u);  // connecting, failed, connecting
        const int fd = c.last_ours();
        ASSERT_GE(fd, 0);
        std::string login;
        char buf[256];
        // A stream socket may deliver the login in pieces, so reading goes on until both the NICK
        // and the JOIN line have their line feed.
        while (std::count(login.begin(), login.end(), '\n') < 2) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            login.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(std::regex_match(login, std::regex("NICK justinfan[1-9][0-9]{7}\r\nJOIN #chan\r\n"))) << login;
        const std::string joined = ":tmi.twitch.tv 366 x #chan :End of /NAMES list\r\n";
        ASSERT_EQ(::send(fd, joined.data(), joined.size(), MSG_NOSIGNAL), static_cast<ssize_t>(joined.size()));
        ASSERT_EQ(chat_events(rx, seen, 4).size(), 4u);
        EXPECT_EQ(seen[3].state, ChatState::Connected);
        // The clock moves after Connected has been seen and before the shutdown, so the held time
        // passes while the connection is up.
        clock->advance(k.held);
        ::shutdown(fd, SHUT_RDWR);
        ASSERT_EQ(chat_events(rx, seen, 5).size(), 5u);
        EXPECT_EQ(seen[4].message, fmt::format("{} Retrying in {} s.", CHAT_CLOSED, k.next_wait));
        t.join();
    }
}

TEST(ChatReader, TheStopFlagEndsAMinuteLongWaitAtOnce) {
    auto [tx, rx] = make_streamer_channel();
    Connections c;
    c.plan.assign(5, false);
    // On the system clock the minute really has to pass, so an early end can come just from the
    // flag. Five planned failures keep the connector from setting it during the first wait.
    auto cfg = reader_config(std::move(tx), c, platform::system_clock());
    cfg.initial_backoff = 60s;
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread t([cfg = std::move(cfg), &ended]() mutable {
        run_twitch_chat(std::move(cfg));
        ended.set_value();
    });
    std::vector<ChatEvent> seen;
    ASSERT_EQ(chat_events(rx, seen, 2).size(), 2u);
    EXPECT_EQ(seen[1].message, fmt::format("{} Retrying in 60 s.", CHAT_CONNECT_FAILED));
    c.stop->store(true);
    // The wait is cut in 50 ms slices: far sooner than the minute.
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    t.join();
    // Still two events: the interrupted wait led to neither a new attempt nor another failure
    // report.
    EXPECT_EQ(chat_events(rx, seen, 3, 0ms).size(), 2u);
}

}  // namespace
}  // namespace vantle::streamer
