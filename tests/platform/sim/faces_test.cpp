// The simulated face detector: no face, one box around the bright pixels (origin at
// the bottom left), or a failure, as the scenario's `face_detector` says.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/faces.h"

namespace vantle::testing {
namespace {

TEST(SimFacesTest, ModesAnswerNothingABrightBoxOrAFailure) {
    platform::sim::SimFaces faces;
    std::vector<std::uint8_t> gray(20 * 10, 30);
    for (int y = 2; y < 4; ++y)
        for (int x = 5; x < 9; ++x) gray[y * 20 + x] = 220;
    auto none = faces.detect(gray.data(), 20, 10);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(faces.set_mode("bright").ok());
    auto bright = faces.detect(gray.data(), 20, 10);
    ASSERT_TRUE(bright.ok());
    ASSERT_EQ(bright->size(), 1u);
    const platform::FaceBox& b = (*bright)[0];
    EXPECT_DOUBLE_EQ(b.x, 0.25);
    EXPECT_DOUBLE_EQ(b.width, 0.2);
    EXPECT_DOUBLE_EQ(b.y, 0.6);  // rows 2..3 from the top are 0.6..0.8 from the bottom
    EXPECT_DOUBLE_EQ(b.height, 0.2);
    ASSERT_TRUE(faces.set_mode("fail").ok());
    EXPECT_FALSE(faces.detect(gray.data(), 20, 10).ok());
    EXPECT_FALSE(faces.set_mode("sometimes").ok());
}

}  // namespace
}  // namespace vantle::testing
