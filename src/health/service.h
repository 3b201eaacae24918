// The health service the daemon core saves the tables through.
#pragma once

#include "core/services.h"

namespace vantle::health {

class RealHealthService : public HealthService {
public:
    void capture_health_save() override;
    void release_health_save() override;
};

}  // namespace vantle::health
