/*
 * Scales 8-bit pictures with a filter kernel, one axis at a time. For each axis `make_taps` works
 * out once which source samples feed each output position and with what weight; `resize_with`
 * applies the vertical table to whole rows and the horizontal one to the result. Values stay in
 * floats between the passes, so rounding happens only once. The public functions differ only in
 * the kernel and its radius.
 */
#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantle::image {

namespace {

// For each output position: the first source index and its normalised weights.
struct Taps {
    // For k below count[o], source sample first[o] + k goes with weights[offset[o] + k].
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;  // into weights
    std::vector<float> weights;
};

float triangle_kernel(float x) {
    x = std::fabs(x);
    return x < 1.0f ? 1.0f - x : 0.0f;
}

float sinc(float x) {
    // The limit at zero; the division below would give 0/0.
    if (x == 0.0f) return 1.0f;
    const float a = x * 3.14159265358979323846f;
    return std::sin(a) / a;
}

// Negative between distances 1 and 2 (about -0.135 at 1.5), so results can overshoot the source
// range.
float lanczos3_kernel(float x) {
    return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size, float (*kernel)(float), float support) {
    Taps t;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.offset.resize(out_size);
    const float ratio = float(in_size) / float(out_size);
    // Enlarging keeps the kernel at its own width; shrinking widens it so that no source samples
    // are skipped.
    const float stretch = ratio < 1.0f ? 1.0f : ratio;
    const float reach = support * stretch;
    for (std::uint32_t o = 0; o < out_size; ++o) {
        // The centre is in edge coordinates, where sample i covers i to i + 1. Going from 4
        // samples to 2 with the triangle, ratio, stretch and reach are 2; output 0 has centre 1
        // and takes samples 0 to 2 with weights 0.75, 0.75 and 0.25, divided by their sum 1.75.
        const float centre = (float(o) + 0.5f) * ratio;
        const std::int64_t left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - reach)), 0, in_size - 1);
        // `right` is exclusive and at least `left + 1`, so each output position has a source
        // sample.
        const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + reach)), left + 1, in_size);
        t.first[o] = std::uint32_t(left);
        t.count[o] = std::uint32_t(right - left);
        t.offset[o] = std::uint32_t(t.weights.size());
        float sum = 0.0f;
        for (std::int64_t i = left; i < right; ++i) {
            const float w = kernel((float(i) - (centre - 0.5f)) / stretch);
            t.weights.push_back(w);
            sum += w;
        }
        // Makes up for taps cut off at the borders, which would otherwise change the brightness
        // there.
        if (sum != 0.0f)
            for (std::size_t k = t.offset[o]; k < t.weights.size(); ++k) t.weights[k] /= sum;
    }
    return t;
}

Image resize_with(const Image& in, std::uint32_t width, std::uint32_t height, float (*kernel)(float), float support) {
    const std::uint32_t c = in.channels;
    if (in.width == width && in.height == height) return in;
    // Vertical pass: in.width x height, kept in floats.
    const Taps vt = make_taps(in.height, height, kernel, support);
    // The vertical pass mixes whole rows, so interleaved channels need no separate handling.
    const std::size_t in_row = std::size_t(in.width) * c;
    std::vector<float> mid(in_row * height);
    std::vector<float> acc(in_row);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vt.weights.data() + vt.offset[y];
        for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
            const std::uint8_t* src = in.pixels.data() + std::size_t(vt.first[y] + k) * in_row;
            const float wk = w[k];
            for (std::size_t i = 0; i < in_row; ++i) acc[i] += wk * float(src[i]);
        }
        std::copy(acc.begin(), acc.end(), mid.begin() + std::ptrdiff_t(std::size_t(y) * in_row));
    }
    // Horizontal pass, rounded and clamped.
    const Taps ht = make_taps(in.width, width, kernel, support);
    Image out = blank_image(width, height, std::uint8_t(c));
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = mid.data() + std::size_t(y) * in_row;
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * width * c;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = ht.weights.data() + ht.offset[x];
            const float* src = row + std::size_t(ht.first[x]) * c;
            // Room for four channels, the most this pass can take.
            float sum[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < ht.count[x]; ++k, src += c)
                for (std::uint32_t ch = 0; ch < c; ++ch) sum[ch] += w[k] * src[ch];
            // Clamped before narrowing: an overshoot to 260 would otherwise wrap to 4.
            for (std::uint32_t ch = 0; ch < c; ++ch)
                dst[std::size_t(x) * c + ch] = std::uint8_t(std::clamp(std::lround(sum[ch]), 0L, 255L));
        }
    }
    return out;
}

}  // namespace

Image resize_triangle(const Image& in, std::uint32_t width, std::uint32_t height) {
    return resize_with(in, width, height, triangle_kernel, 1.0f);
}

Image resize_lanczos3(const Image& in, std::uint32_t width, std::uint32_t height) {
    // The radius must match the distance where the kernel reaches zero; a smaller one would cut
    // off taps.
    return resize_with(in, width, height, lanczos3_kernel, 3.0f);
}

}  // namespace vantle::image
