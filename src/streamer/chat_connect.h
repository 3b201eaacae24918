// The chat reader's connection to Twitch chat: IRC over TLS on port 6697, the server's
// certificate checked against root certificates carried in the program (and the
// network test hook's CA, when the hook is in force).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "streamer/twitch_chat.h"
#include "util/result.h"

namespace vantle::streamer {

inline constexpr std::string_view TWITCH_CHAT_HOST = "irc.chat.twitch.tv";
inline constexpr std::uint16_t TWITCH_CHAT_PORT = 6697;

// Resolves the chat server (or the hook's loopback target for it), connects within
// 8 s, checks the server's certificate for the chat host name, and returns the stream
// with a half-second read time-out.
Result<std::unique_ptr<ChatStream>> connect_twitch_chat();

// The PEM bundle built into the program, and how many certificates it holds.
std::string_view builtin_root_certificates();
std::size_t builtin_root_count();

}  // namespace vantle::streamer
