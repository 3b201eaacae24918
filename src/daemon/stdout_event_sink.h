// The daemon's event sink: runs the registered event taps, then writes the event as
// one line on the command channel's output.
#pragma once

#include <memory>

#include "core/event_sink.h"
#include "core/reply_writer.h"
#include "core/state.h"

namespace vantle {

class StdoutEventSink final : public EventSink, public std::enable_shared_from_this<StdoutEventSink> {
public:
    StdoutEventSink(WriterHandle writer, StateHandle state)
        : writer_(std::move(writer)), state_(std::move(state)) {}
    Status emit(std::string_view name, const json::Json& payload) override;
    void overlay_show() override;
    void overlay_destroy() override;
    void mark_overlay_shown() override;
    bool clone_handle() override;

private:
    WriterHandle writer_;
    StateHandle state_;
};

}  // namespace vantle
