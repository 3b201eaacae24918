// The capture subsystem as the daemon core sees it (start-up, shutdown, settings).
#pragma once

#include "core/services.h"

namespace vantle::capture {

class RealCaptureService final : public CaptureService {
public:
    json::Json index_installed_apps() override;
    Status start_game_capture(const StateHandle& state, const SinkHandle& sink, bool restart) override;
    void stop_game_capture(const StateHandle& state, const SinkHandle& sink) override;
    void mark_encoder_failed(std::string_view name) override;
};

}  // namespace vantle::capture
