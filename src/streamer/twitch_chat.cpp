/*
 * Keeps a reader on one channel's chat and reconnects when the connection fails. run_twitch_chat
 * opens a stream, writes NICK and JOIN, then feeds what it reads to a ChatSession made for that
 * connection. The session cuts the bytes into lines, splits them with parse_irc_line and sends an
 * event, answers on the stream or returns an outcome. End carries a reason that becomes the text
 * of the Failed event before the wait; Gone and the stop flag leave the function without one.
 */
#include "streamer/twitch_chat.h"

#include <fmt/format.h>

#include <array>

#include "util/random.h"
#include "util/text.h"
#include "util/utf8_step.h"

namespace vantle::streamer {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MAX_PENDING_LINE = 16'384;
constexpr std::size_t MAX_HYPE_WORD = 15;
constexpr std::size_t MAX_VOTER_NICK = 32;

constexpr std::array<std::string_view, 9> HYPE_WORDS = {"w",   "l",    "pog",     "lul",     "clip",
                                                        "kekw", "poggers", "pogchamp", "omegalul"};

bool alnum_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return text::is_alphanumeric(c);
}

// Calls `f(word)` for each piece of `s` between Unicode white space (empty pieces
// skipped) until it returns true; whether one did.
template <class F>
bool any_word(std::string_view s, F&& f) {
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t c = text::next_char(s, i);
        if (text::is_unicode_whitespace(c)) {
            if (in_word && f(s.substr(start, at - start))) return true;
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = at;
        }
    }
    return in_word && f(s.substr(start));
}

// "(pog!!)" gives first = 1 and last_end = 4, hence "pog", a match. Marks inside the word stay, so
// "po-g" is no match.
bool hype_word(std::string_view word) {
    // Trim what is not a letter or digit from both ends.
    std::size_t i = 0, first = std::string_view::npos, last_end = 0;
    while (i < word.size()) {
        const std::size_t at = i;
        if (alnum_char(text::next_char(word, i))) {
            if (first == std::string_view::npos) first = at;
            last_end = i;
        }
    }
    if (first == std::string_view::npos) return false;
    const std::string_view trimmed = word.substr(first, last_end - first);
    if (trimmed.size() > MAX_HYPE_WORD) return false;
    for (std::string_view h : HYPE_WORDS)
        if (text::iequals_ascii(trimmed, h)) return true;
    return false;
}

}  // namespace

// `:viewer!x PRIVMSG #chan :gg pog` gives nick `viewer`, command `PRIVMSG`, params `#chan :gg pog`
// and trailing `gg pog`. A leading tag part is skipped, not kept.
bool parse_irc_line(std::string_view line, IrcLine& out) {
    out = IrcLine{};
    if (!line.empty() && line.front() == '@') {
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return false;
        line.remove_prefix(sp + 1);
    }
    if (!line.empty() && line.front() == ':') {
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return false;
        const std::string_view prefix = line.substr(1, sp - 1);
        out.nick = prefix.substr(0, prefix.find('!'));
        line.remove_prefix(sp + 1);
    }
    const std::size_t sp = line.find(' ');
    out.command = line.substr(0, sp);
    out.params = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (!out.params.empty() && out.params.front() == ':') {
        out.trailing = out.params.substr(1);
        out.has_trailing = true;
    } else if (const std::size_t at = out.params.find(" :"); at != std::string_view::npos) {
        // The space before the colon matters: a colon inside a parameter, as in `a:b`, does not
        // start the trailing part.
        out.trailing = out.params.substr(at + 2);
        out.has_trailing = true;
    }
    return true;
}

bool chat_hype(std::string_view text) { return any_word(text, hype_word); }

bool chat_votes(std::string_view text, std::string_view command) {
    if (command.empty()) return false;
    // Unlike in hype_word, nothing is trimmed: with the command `!clip`, the word `!CLIP` votes
    // and `!clip,` does not.
    return any_word(text, [&](std::string_view w) { return text::iequals_ascii(w, command); });
}

std::string anonymous_chat_nick() {
    const auto r = static_cast<std::uint32_t>(random_u64());
    // The remainder is 0 to 89,999,998, so the number runs from 10,000,000 to 99,999,998 and has
    // eight digits without padding.
    return fmt::format("justinfan{}", r % 89'999'999u + 10'000'000u);
}

// `events` and `stream` are kept as references and must outlive the session; the nick and the
// command are its own copies. No command becomes an empty one, which chat_votes takes as voting
// being off.
ChatSession::ChatSession(const StreamerSender& events, ChatStream& stream, std::string nick,
                         const std::optional<std::string>& command)
    : events_(events), stream_(stream), nick_(std::move(nick)), command_(command.value_or(std::string())) {
    pending_.reserve(4096);
}

ChatSession::Outcome ChatSession::take(const char* data, std::size_t n) {
    pending_.append(data, n);
    std::size_t start = 0;
    // A line may arrive over several reads: `PI` waits in pending_ until `NG :x` and its line feed
    // come. The views handed to handle_line point into pending_, so nothing is erased until the
    // loop is over.
    for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
        const Outcome o = handle_line(std::string_view(pending_).substr(start, nl - start));
        start = nl + 1;
        // Lines after this one are left unread, and those already handled stay in pending_, so a
        // session must not be fed again after End or Gone.
        if (o != Outcome::Go) return o;
    }
    pending_.erase(0, start);
    // A line that never ends is dropped rather than kept growing.
    if (pending_.size() > MAX_PENDING_LINE) pending_.clear();
    return Outcome::Go;
}

ChatSession::Outcome ChatSession::handle_line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    std::string_view line = raw;
    // Well-formed lines are parsed in place; others go through decoded_, which must stay unchanged
    // while `irc` views it.
    if (!text::is_valid_utf8(raw)) {
        text::lossy_utf8_into(raw, decoded_);
        line = decoded_;
    }
    IrcLine irc;
    if (!parse_irc_line(line, irc)) return Outcome::Go;
    // Numeric 366 and the reader's own JOIN both lead here, and whichever comes first sends
    // Connected; the other finds joined_ set.
    auto joined_now = [&] {
        if (joined_) return Outcome::Go;
        joined_ = true;
        return events_.send(ChatInput{ChatEvent::state_event(ChatState::Connected)}) ? Outcome::Go : Outcome::Gone;
    };
    if (irc.command == "PRIVMSG") {
        const bool hype = chat_hype(irc.trailing);
        std::optional<std::string> voter;
        // A missing or over-long nick costs the vote, not the message: the event still goes out
        // with its hype flag. Lower case gives one viewer the same voter name however the nick is
        // written.
        if (!irc.nick.empty() && irc.nick.size() <= MAX_VOTER_NICK && chat_votes(irc.trailing, command_))
            voter = text::ascii_lower(irc.nick);
        return events_.send(ChatInput{ChatEvent::chat_message(hype, std::move(voter))}) ? Outcome::Go : Outcome::Gone;
    }
    if (irc.command == "PING") {
        pong_.assign("PONG :");
        // `PING :abc` and `PING abc` both get `PONG :abc`.
        pong_.append(irc.has_trailing ? irc.trailing : irc.params);
        pong_.append("\r\n");
        if (stream_.write_all(pong_)) return Outcome::Go;
        reason_ = CHAT_LOST;
        return Outcome::End;
    }
    if (irc.command == "366") return joined_now();
    if (irc.command == "JOIN") return text::iequals_ascii(irc.nick, nick_) ? joined_now() : Outcome::Go;
    if (irc.command == "NOTICE") {
        if (irc.trailing.find("authentication failed") == std::string_view::npos) return Outcome::Go;
        reason_ = CHAT_LOGIN_REFUSED;
        return Outcome::End;
    }
    if (irc.command == "RECONNECT") {
        reason_ = CHAT_RECONNECT;
        return Outcome::End;
    }
    return Outcome::Go;
}

void run_twitch_chat(ChatReaderConfig cfg) {
    const std::shared_ptr<platform::Clock> clock = cfg.clock ? cfg.clock : platform::system_clock();
    // With no stop flag in the config the reader runs until the engine is gone.
    auto stopped = [&] { return cfg.stop && cfg.stop->load(); };
    auto backoff = cfg.initial_backoff;
    std::array<char, 4096> buf;
    while (!stopped()) {
        if (!cfg.events.send(ChatInput{ChatEvent::state_event(ChatState::Connecting)})) return;
        const char* reason = CHAT_CONNECT_FAILED;
        bool joined = false;
        auto connected_at = clock->now();
        auto conn = cfg.connect ? cfg.connect() : Result<std::unique_ptr<ChatStream>>(Err("no connector"));
        if (conn.ok()) {
            std::unique_ptr<ChatStream> stream = std::move(*conn);
            // Read again so that time spent connecting does not count as time connected.
            connected_at = clock->now();
            const std::string nick = anonymous_chat_nick();
            if (!stream->write_all(fmt::format("NICK {}\r\nJOIN #{}\r\n", nick, cfg.channel))) {
                reason = CHAT_LOGIN_WRITE_FAILED;
            } else {
                ChatSession session(cfg.events, *stream, nick, cfg.clip_command);
                auto last_bytes = clock->now();
                while (true) {
                    if (stopped()) return;
                    std::size_t got = 0;
                    const auto r = stream->read(buf.data(), buf.size(), got);
                    if (r == ChatStream::Read::End) {
                        reason = CHAT_CLOSED;
                        break;
                    }
                    if (r == ChatStream::Read::Failed) {
                        reason = CHAT_LOST;
                        break;
                    }
                    if (r == ChatStream::Read::TimedOut) {
                        // PINGs count as bytes too, so a channel nobody writes in is not quiet
                        // while the server still pings.
                        if (clock->now() - last_bytes > cfg.quiet_limit) {
                            reason = CHAT_QUIET;
                            break;
                        }
                        continue;
                    }
                    last_bytes = clock->now();
                    const auto o = session.take(buf.data(), got);
                    if (o == ChatSession::Outcome::Gone || stopped()) return;
                    if (o == ChatSession::Outcome::End) {
                        reason = session.reason();
                        break;
                    }
                }
                // Saved before the session is destroyed. The backoff starts over only after a join
                // and at least 30 seconds since connecting, as whole seconds are compared with 29;
                // a login that is refused at once keeps the growing wait.
                joined = session.joined();
            }
        }
        // A connection that held for a while starts the waits over.
        if (joined && std::chrono::duration_cast<std::chrono::seconds>(clock->now() - connected_at).count() > 29)
            backoff = cfg.initial_backoff;
        if (stopped()) return;
        const auto secs = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
        if (!cfg.events.send(
                ChatInput{ChatEvent::state_event(ChatState::Failed, fmt::format("{} Retrying in {} s.", reason, secs))}))
            return;
        // Slept in slices of at most 50 ms so that the stop flag is seen during a long wait.
        for (auto left = backoff; left > std::chrono::nanoseconds::zero();) {
            if (stopped()) return;
            const auto slice = std::min<std::chrono::nanoseconds>(left, 50ms);
            clock->sleep_for(slice);
            left -= slice;
        }
        // With the default settings the waits are 2, 4, 8, 16, 32, then 60 seconds.
        backoff = std::min(backoff * 2, cfg.max_backoff);
    }
}

}  // namespace vantle::streamer
