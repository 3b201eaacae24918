// What reaches the streamer engine: the messages of its input channel (chat events,
// markers, requests, save failures, stop) and the channel itself, which any number of
// senders share and the engine alone receives from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/answer_slot.h"
#include "streamer/moments.h"

namespace vantle::streamer {

enum class ChatState : std::uint8_t { Connecting = 0, Connected = 1, Failed = 2 };
// "connecting", "connected", "failed".
const char* chat_state_name(ChatState s);

// What the chat reader tells the engine: its connection state, or one chat message.
struct ChatEvent {
    enum class Kind : std::uint8_t { State, Message };
    Kind kind = Kind::State;
    ChatState state = ChatState::Connecting;
    std::optional<std::string> message;  // State only
    bool hype = false;                   // Message only
    std::optional<std::string> voter;    // Message only: the nick, when it holds the clip command

    static ChatEvent state_event(ChatState s, std::optional<std::string> text = std::nullopt) {
        ChatEvent e;
        e.state = s;
        e.message = std::move(text);
        return e;
    }
    static ChatEvent chat_message(bool hype, std::optional<std::string> voter) {
        ChatEvent e;
        e.kind = Kind::Message;
        e.hype = hype;
        e.voter = std::move(voter);
        return e;
    }
};

// A marker's answer: accepted, or the sentence it was refused with.
struct MarkerAnswer {
    std::optional<std::string> refusal;
};
// An ended session's id and moment count; none when no session was open.
using SessionEnd = std::optional<std::pair<std::string, std::uint32_t>>;

struct ChatInput {
    ChatEvent event;
};
// The channel the chat reader now serves; empty when chat is off.
struct ChatChannelInput {
    std::string channel;
};
struct MarkerInput {
    MomentSource source = MomentSource::Manual;
    std::shared_ptr<AnswerSlot<MarkerAnswer>::Sender> reply;
};
struct EndSessionInput {
    std::shared_ptr<AnswerSlot<SessionEnd>::Sender> reply;
};
// A streamer save that failed, to be taken back.
struct SaveFailedInput {
    MomentAction action;
};
struct StopInput {};

using StreamerInput =
    std::variant<ChatInput, ChatChannelInput, MarkerInput, EndSessionInput, SaveFailedInput, StopInput>;

namespace detail {
struct ChannelCore {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamerInput> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

// A sending end; copies share the channel. Sending never waits.
class StreamerSender {
public:
    StreamerSender() = default;
    explicit StreamerSender(std::shared_ptr<detail::ChannelCore> core);
    StreamerSender(const StreamerSender& o);
    StreamerSender& operator=(const StreamerSender& o);
    StreamerSender(StreamerSender&& o) noexcept : core_(std::move(o.core_)) {}
    StreamerSender& operator=(StreamerSender&& o) noexcept;
    ~StreamerSender();
    // False when the engine is gone (the message is dropped).
    bool send(StreamerInput input) const;
    explicit operator bool() const { return core_ != nullptr; }

private:
    void release();
    std::shared_ptr<detail::ChannelCore> core_;
};

// The engine's receiving end.
class StreamerReceiver {
public:
    enum class Got : std::uint8_t { Message, Timeout, Closed };
    StreamerReceiver() = default;
    explicit StreamerReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    StreamerReceiver(StreamerReceiver&&) noexcept = default;
    StreamerReceiver& operator=(StreamerReceiver&&) noexcept = default;
    StreamerReceiver(const StreamerReceiver&) = delete;
    StreamerReceiver& operator=(const StreamerReceiver&) = delete;
    ~StreamerReceiver();
    // One message, waiting until `deadline` (real time). Closed once every sender is
    // gone and nothing is left.
    Got receive(std::chrono::steady_clock::time_point deadline, std::optional<StreamerInput>& out);
    // The same without waiting.
    Got try_receive(std::optional<StreamerInput>& out) { return receive({}, out); }
    // A new sender on this channel (for the engine's own saves to report back).
    StreamerSender sender() const { return StreamerSender(core_); }

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

std::pair<StreamerSender, StreamerReceiver> make_streamer_channel();

}  // namespace vantle::streamer
