/*
 * Converts frames of 16-bit half-float RGB pixels, 8 bytes each, into 8-bit sRGB-encoded pixels in
 * B, G, R, 255 order, compressing highlights on the way. tone_map_frame locks the pixel buffer,
 * checks its geometry, takes an output frame from the pool and hands the rows to tone_map_rows,
 * directly for small frames or in horizontal bands through BandPool for large ones. Each pixel
 * ends up in map_pixel, which reads two lookup tables built on first use and shared read-only by
 * the threads.
 */
#include "capture/tone_map.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "util/threads.h"

namespace vantle::capture {

namespace {

constexpr std::size_t kSrgbEntries = 16384;
constexpr std::size_t kBandPixels = 1'000'000;
constexpr unsigned kMaxBands = 4;

struct Tables {
    // One float for each 16-bit pattern, so a half can index it without a bounds check.
    std::vector<float> half;          // 65,536
    std::array<std::uint8_t, kSrgbEntries> srgb{};
};

float half_bits_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int e = -1;
            // Shifts until the implicit leading bit appears, counting in e. For mant 0x200 one
            // shift is enough, e is 0 and the exponent field 112 gives 2^-15; for mant 1 it takes
            // ten shifts, e is 9 and the result is 2^-24.
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3FFu;
            bits = sign | (static_cast<std::uint32_t>(112 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        // 112 is the difference between the float bias 127 and the half bias 15.
        bits = sign | ((exp + 112u) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The static initialiser runs once even when several threads arrive together. The tables are never
// freed, so detached helper threads can still read them during process exit.
const Tables& tables() {
    static const Tables* t = [] {
        auto* out = new Tables;
        out->half.resize(65536);
        for (std::uint32_t i = 0; i < 65536; ++i)
            out->half[i] = half_bits_to_float(static_cast<std::uint16_t>(i));
        for (std::size_t i = 0; i < kSrgbEntries; ++i) {
            // Entry i stands for the linear value i / 16383, which is the inverse of the index
            // that encode computes; both must change together with kSrgbEntries.
            const float v = static_cast<float>(i) / 16383.0f;
            const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
            const float code = s * 255.0f + 0.5f;
            out->srgb[i] = static_cast<std::uint8_t>(std::min(static_cast<std::uint32_t>(code), 255u));
        }
        return out;
    }();
    return *t;
}

inline std::uint8_t encode(const std::uint8_t* srgb, float c) {
    c = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;  // NaN: 0
    const auto idx = std::min<std::uint32_t>(static_cast<std::uint32_t>(c * 16383.0f + 0.5f), 16383u);
    return srgb[idx];
}

// One pixel; `half` and `srgb` are the tables, passed as plain pointers so that writing
// the output bytes does not make the compiler fetch them again.
inline void map_pixel(const float* half, const std::uint8_t* srgb, std::uint16_t hr, std::uint16_t hg,
                      std::uint16_t hb, const ToneMapParams& p, std::uint8_t* out) {
    // Besides NaN this also bounds +infinity, so the sums and ratios below stay well defined.
    // Negative values pass through and are dealt with next.
    auto clip = [](float v) { return v < 1000.0f ? v : 1000.0f; };  // NaN: 1000
    float r = clip(half[hr] * p.exposure);
    float g = clip(half[hg] * p.exposure);
    float b = clip(half[hb] * p.exposure);
    const float m = std::min(r, std::min(g, b));
    if (m < 0.0f) {
        const float y = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
        // With no positive luminance there is nothing to desaturate towards, and k below would not
        // be usable.
        if (!(y > 0.0f)) {
            const std::uint8_t black[4] = {srgb[0], srgb[0], srgb[0], 255};
            std::memcpy(out, black, 4);
            return;
        }
        // Pulls the colour towards its own luminance y just far enough that the lowest channel
        // reaches 0, leaving y unchanged. For (1, 1, -0.5), y is about 0.892 and k about 0.641,
        // which gives about (0.961, 0.961, 0).
        const float k = y / (y - m);
        r = y + (r - y) * k;
        g = y + (g - y) * k;
        b = y + (b - y) * k;
    }
    const float mx = std::max(r, std::max(g, b));
    // The knee test keeps 1 - knee from being zero or negative as a divisor. With a knee of 1 or
    // more there is no roll-off, and encode clips at 1.
    if (mx > p.knee && p.knee < 1.0f) {
        const float w = (p.peak - p.knee) / (1.0f - p.knee);
        const float x = (mx - p.knee) / (1.0f - p.knee);
        // The curve starts at 0 at the knee and reaches 1 when mx equals peak. With knee 0.5, peak
        // 2.5 and mx 1.5: w is 4, x is 2, y is 0.75, nm is 0.875, and all channels are scaled by
        // about 0.583, which keeps their ratios.
        const float y = std::min(x * (1.0f + x / (w * w)) / (1.0f + x), 1.0f);
        const float nm = p.knee + (1.0f - p.knee) * y;
        const float s = nm / mx;
        r *= s;
        g *= s;
        b *= s;
    }
    const std::uint8_t px[4] = {encode(srgb, b), encode(srgb, g), encode(srgb, r), 255};
    std::memcpy(out, px, 4);
}

// Up to three helper threads that convert bands beside the caller; started once and
// kept for the life of the process. One conversion at a time; nothing allocates.
class BandPool {
public:
    using Fn = void (*)(void* ctx, std::size_t band);

    // Runs band 0 on the calling thread and bands 1 and up on the helpers, and returns once all
    // are done, so ctx may live on the caller's stack. `bands` must not exceed kMaxBands: pending_
    // would count bands that no helper takes, and the wait would not end.
    void run(std::size_t bands, Fn fn, void* ctx) {
        std::lock_guard one(run_mu_);
        start_once();
        {
            std::lock_guard lk(mu_);
            fn_ = fn;
            ctx_ = ctx;
            bands_ = bands;
            pending_ = bands > 0 ? bands - 1 : 0;
            // The helpers wait for a changed generation rather than for a bare notification, so
            // one that is still starting or busy when notify_all runs still finds the job.
            ++generation_;
        }
        cv_.notify_all();
        fn(ctx, 0);
        std::unique_lock lk(mu_);
        done_cv_.wait(lk, [&] { return pending_ == 0; });
    }

private:
    void start_once() {
        if (started_) return;
        started_ = true;
        for (std::size_t i = 1; i < kMaxBands; ++i) {
            std::thread([this, i] {
                set_current_thread_name("vantle-tonemap");
                std::uint64_t seen = 0;
                while (true) {
                    Fn fn;
                    void* ctx;
                    bool mine;
                    {
                        std::unique_lock lk(mu_);
                        cv_.wait(lk, [&] { return generation_ != seen; });
                        seen = generation_;
                        fn = fn_;
                        ctx = ctx_;
                        mine = i < bands_;
                    }
                    // A helper without a band must not touch pending_, since run counted just the
                    // bands handed out.
                    if (!mine) continue;
                    fn(ctx, i);
                    std::lock_guard lk(mu_);
                    if (--pending_ == 0) done_cv_.notify_all();
                }
            }).detach();
        }
    }

    std::mutex run_mu_;
    // Guarded by run_mu_; the job fields below are guarded by mu_.
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    Fn fn_ = nullptr;
    void* ctx_ = nullptr;
    std::size_t bands_ = 0;
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
};

BandPool& band_pool() {
    // Never destroyed, because the detached helpers keep using its mutex and condition variables.
    static BandPool* pool = new BandPool;
    return *pool;
}

struct BandJob {
    const std::uint8_t* src;
    std::size_t src_len;
    std::size_t stride;
    std::uint32_t ew;
    std::uint32_t eh;
    std::size_t rows_per_band;
    std::uint8_t* dst;
    const ToneMapParams* params;
};

void run_band(void* ctx, std::size_t band) {
    const auto& j = *static_cast<const BandJob*>(ctx);
    const std::size_t first = band * j.rows_per_band;
    // Rounding rows_per_band up can leave a late band with no rows; without this check eh - first
    // would wrap around.
    if (first >= j.eh) return;
    const std::size_t rows = std::min<std::size_t>(j.rows_per_band, j.eh - first);
    const std::size_t row_bytes = static_cast<std::size_t>(j.ew) * 4;
    tone_map_rows(j.src, j.src_len, j.stride, j.ew, first, j.dst + first * row_bytes, rows * row_bytes,
                  *j.params);
}

}  // namespace

float half_to_float(std::uint16_t h) { return tables().half[h]; }
std::uint8_t srgb_encode_entry(std::size_t i) { return tables().srgb[std::min<std::size_t>(i, 16383)]; }

std::array<std::uint8_t, 4> tone_map_pixel(std::uint16_t r, std::uint16_t g, std::uint16_t b,
                                           const ToneMapParams& params) {
    std::array<std::uint8_t, 4> out{};
    const Tables& t = tables();
    map_pixel(t.half.data(), t.srgb.data(), r, g, b, params, out.data());
    return out;
}

// `src` is the whole source image and `first_row` counts from its top, while `dst` already points
// at the output for that row. The number of rows follows from dst_len, and the output has no
// padding between rows.
void tone_map_rows(const std::uint8_t* src, std::size_t src_len, std::size_t src_stride, std::uint32_t ew,
                   std::size_t first_row, std::uint8_t* dst, std::size_t dst_len, const ToneMapParams& params) {
    const Tables& t = tables();
    const float* half = t.half.data();
    const std::uint8_t* srgb = t.srgb.data();
    const ToneMapParams p = params;
    const std::size_t row_bytes = static_cast<std::size_t>(ew) * 4;
    if (row_bytes == 0) return;
    const std::size_t rows = dst_len / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t offset = (first_row + r) * src_stride;
        // Stops at the first row that the source does not fully hold; the remaining output rows
        // are left as they were.
        if (offset + static_cast<std::size_t>(ew) * 8 > src_len) return;
        const std::uint8_t* s = src + offset;
        std::uint8_t* d = dst + r * row_bytes;
        for (std::uint32_t x = 0; x < ew; ++x) {
            std::uint16_t h[3];
            // Copies three of the pixel's four halves; the fourth is ignored, as the output alpha
            // is fixed at 255. memcpy avoids any alignment demand on the source.
            std::memcpy(h, s + static_cast<std::size_t>(x) * 8, 6);
            map_pixel(half, srgb, h[0], h[1], h[2], p, d + static_cast<std::size_t>(x) * 4);
        }
    }
}

std::optional<ToneMapped> tone_map_frame(platform::PixelBuffer& buf, const ToneMapParams& params,
                                         FramePool& pool, std::optional<unsigned> processors) {
    if (!buf.lock_base_address_read_only()) return std::nullopt;
    // Releases the lock on every return below. Bands are finished by then, because BandPool::run
    // waits for them.
    struct Unlock {
        platform::PixelBuffer& b;
        ~Unlock() { b.unlock_base_address(); }
    } unlock{buf};
    const std::size_t width = buf.width();
    const std::size_t height = buf.height();
    const std::size_t stride = buf.bytes_per_row();
    const std::uint8_t* base = buf.base_address();
    // Rounds both sides down to even numbers, so 1921 x 1081 becomes 1920 x 1080 and the last
    // column and row are dropped.
    const std::size_t ew = width & ~std::size_t{1};
    const std::size_t eh = height & ~std::size_t{1};
    // The width limit comes before the stride test so that ew * 8 cannot overflow there.
    if (base == nullptr || width < 2 || height < 2 || width >= (std::size_t{1} << 61) || stride < ew * 8)
        return std::nullopt;
    if (ew > std::numeric_limits<std::uint32_t>::max() || eh > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // The last row is counted without its padding, since a buffer need not hold a full stride
    // there.
    const std::size_t have = stride * (height - 1) + ew * 8;
    const std::size_t need = stride * (eh - 1) + ew * 8;
    if (have < need) return std::nullopt;

    WritableFrame out = pool.acquire(ew * eh * 4);
    const auto ew32 = static_cast<std::uint32_t>(ew);
    // A 1280 x 720 frame (921,600 pixels) stays on this thread; 1920 x 1080 (2,073,600) is split
    // if at least two processors are reported. An unknown count means no split.
    if (ew * eh < kBandPixels || !processors || *processors < 2) {
        tone_map_rows(base, have, stride, ew32, 0, out.data(), out.size(), params);
    } else {
        const std::size_t bands = std::min<std::size_t>(*processors, kMaxBands);
        // Rows per band are rounded up so the bands cover the full height: 1082 rows in 4 bands
        // give 271, 271, 271 and 269.
        BandJob job{base, have, stride, ew32, static_cast<std::uint32_t>(eh), (eh + bands - 1) / bands,
                    out.data(), &params};
        band_pool().run(bands, &run_band, &job);
    }
    return ToneMapped{std::move(out).freeze(), ew32, static_cast<std::uint32_t>(eh)};
}

}  // namespace vantle::capture
