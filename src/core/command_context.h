// The shared objects every command receives.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/state.h"
#include "core/reply_writer.h"
#include "core/event_sink.h"
#include "json/reader.h"

namespace vantle {

// The sign-in record with the web service (web/auth_state.h); core only hands it on.
namespace web {
struct AuthShared;
}
using AuthHandle = std::shared_ptr<web::AuthShared>;

// The running share uploads: the clip path text each was started for, and the flag
// that cancels it (set by `cancel_share`, read by the upload without the lock).
struct UploadRegistry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> uploads;
};
using UploadHandle = std::shared_ptr<UploadRegistry>;

struct CommandContext {
    WriterHandle writer;
    SinkHandle sink;
    StateHandle state;
    AuthHandle auth;
    UploadHandle uploads;
};

}  // namespace vantle
