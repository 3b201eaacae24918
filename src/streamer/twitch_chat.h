// The Twitch chat reader: logs in to Twitch chat anonymously, joins one channel and
// turns what it reads into chat events on the streamer engine's channel. It writes
// nothing to the chat but its login and keep-alive answers, never logs and never talks
// to the UI; a lost connection is retried after a doubling wait.
//
// Thread: `streamer-chat`, one per running reader. It shares only the engine's channel
// (it sends) and its stop flag (set by the lifecycle).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "streamer/inputs.h"
#include "util/result.h"

namespace vantle::streamer {

// A connection to the chat server: blocking reads that time out every half second,
// and whole writes.
class ChatStream {
public:
    enum class Read : std::uint8_t { Data, End, TimedOut, Failed };
    virtual ~ChatStream() = default;
    // Up to `cap` bytes into `buf` (`got` set for Data).
    virtual Read read(char* buf, std::size_t cap, std::size_t& got) = 0;
    // Writes and flushes all of `bytes`; false on failure.
    virtual bool write_all(std::string_view bytes) = 0;
};

// Opens a fresh connection; the error's text is never shown.
using ChatConnector = std::function<Result<std::unique_ptr<ChatStream>>()>;

struct ChatReaderConfig {
    StreamerSender events;
    std::string channel;                      // already normalised: [a-z0-9_]{1,25}
    std::optional<std::string> clip_command;  // present while the clip command is on
    std::chrono::nanoseconds initial_backoff = std::chrono::seconds(2);
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
    std::chrono::nanoseconds quiet_limit = std::chrono::seconds(360);
    ChatConnector connect;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<platform::Clock> clock;  // waits and the quiet limit
};

// The body of the `streamer-chat` thread: returns when the stop flag is set or the
// engine is gone.
void run_twitch_chat(ChatReaderConfig config);

// ---- One connection's lines (shared with the benchmark) ---------------------------

// An IRC line split into its parts (views into the line).
struct IrcLine {
    std::string_view nick;
    std::string_view command;
    std::string_view params;
    std::string_view trailing;  // empty when there is none
    bool has_trailing = false;
};
// Splits a line already decoded and stripped of its line end. False for a line to
// ignore (a tag part or a prefix with no space after it).
bool parse_irc_line(std::string_view line, IrcLine& out);
// Whether a message holds a chat reaction ("pog", "kekw", "W", …).
bool chat_hype(std::string_view text);
// Whether a message holds the clip command as a word (ASCII case ignored).
bool chat_votes(std::string_view text, std::string_view command);

// Reads one connection's bytes into lines and acts on each: answers PING, reports
// joining, turns messages into events, and says when the connection must end.
class ChatSession {
public:
    enum class Outcome : std::uint8_t { Go, End, Gone };

    ChatSession(const StreamerSender& events, ChatStream& stream, std::string nick,
                const std::optional<std::string>& command);
    // Takes bytes as read. End: `reason()` says why; Gone: the engine is gone.
    Outcome take(const char* data, std::size_t n);
    const char* reason() const { return reason_; }
    bool joined() const { return joined_; }

private:
    Outcome handle_line(std::string_view raw);

    const StreamerSender& events_;
    ChatStream& stream_;
    std::string nick_;
    std::string command_;
    bool joined_ = false;
    const char* reason_ = "";
    std::string pending_;  // bytes after the last line feed
    std::string decoded_;  // a line with invalid UTF-8 replaced
    std::string pong_;
};

// "justinfan" and 8 random digits.
std::string anonymous_chat_nick();

// The reader's sentences.
inline constexpr const char* CHAT_CONNECT_FAILED = "Could not connect to Twitch chat.";
inline constexpr const char* CHAT_LOGIN_WRITE_FAILED = "Could not talk to Twitch chat.";
inline constexpr const char* CHAT_CLOSED = "Twitch chat closed the connection.";
inline constexpr const char* CHAT_LOST = "Lost the connection to Twitch chat.";
inline constexpr const char* CHAT_QUIET = "Twitch chat went quiet.";
inline constexpr const char* CHAT_LOGIN_REFUSED = "Twitch refused the anonymous chat login.";
inline constexpr const char* CHAT_RECONNECT = "Twitch asked chat clients to reconnect.";

}  // namespace vantle::streamer
