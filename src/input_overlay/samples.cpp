#include "input_overlay/samples.h"

namespace vantle::input_overlay {

void record_input_sample(std::int64_t) {}
void input_samples_reset(std::uint32_t) {}
void arm_input_overlay(bool) {}

}  // namespace vantle::input_overlay
