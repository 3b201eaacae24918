/*
 * Builds short feedback sounds from tables of numbers. recipes() lists each sound as a Recipe of
 * Components made by small builder functions; render() adds the components into one mono buffer
 * through add_component(), which shapes each waveform with envelope(), then levels the mix and
 * copies it to every channel. Even the noise starts from seeds in the table, so nothing varies
 * between runs. The list's order ties it to render_chime_sounds(), which picks the sounds by
 * position.
 */
#include "audio/chime_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantle::audio {

namespace {

// A float constant keeps the arithmetic built on it in single precision; a double would promote
// those expressions and change the rendered samples.
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

enum class Wave : std::uint8_t {
    Tone,    // sin(2πft)
    Sweep,   // a sine whose frequency glides from f to f × ratio over the duration
    Square,  // tanh(3 sin p) with the sweep's phase (ratio 1: constant frequency)
    Fm,      // sin(2π fc t + I(t) sin(2π fm t)), I(t) = I0 e^(-9t/d)
    Noise,   // white noise through two one-pole low-passes: the band flo..fhi
};

// Times are in seconds, with `start` counted from the beginning of the recipe, and frequencies in
// hertz. One struct serves all waves: a field the chosen wave doesn't use keeps its default. k is
// ln(1000) / (dur - attack): for 0.28 s with a 0.01 s attack, 6.9078 / 0.27 = 25.584.
struct Component {
    Wave wave = Wave::Tone;
    float start = 0;
    float dur = 0;
    float attack = 0;
    float k = 0;        // decay rate after the attack: falls to -60 dB at the end
    float amp = 1;
    bool trapezoid = false;  // 2 ms linear attack, 6 ms linear release instead
    float freq = 0;     // tone, sweep start, square, FM carrier
    float ratio = 1;    // sweep and square glide
    float mod_freq = 0;  // FM
    float index = 0;     // FM
    float low = 0, high = 0;  // noise band
    std::uint32_t seed = 0;
};

// `total` fixes the buffer's length in seconds, and whatever a part would play beyond it is cut
// off. Parts may overlap; their samples add up.
struct Recipe {
    float total = 0;
    std::vector<Component> parts;
    float peak = 0;  // 0: clamp to -1..1, else scaled to this peak
};

Component tone(float f, float start, float dur, float attack, float amp, float k) {
    Component c;
    c.wave = Wave::Tone;
    c.freq = f;
    c.start = start;
    c.dur = dur;
    c.attack = attack;
    c.amp = amp;
    c.k = k;
    return c;
}

Component sweep(Wave w, float f, float ratio, float start, float dur, float attack, float amp, float k) {
    Component c = tone(f, start, dur, attack, amp, k);
    c.wave = w;
    c.ratio = ratio;
    return c;
}

// The attack and decay of 0 go unread, because envelope() returns early for a trapezoid; `ratio`
// stays 1, so the pitch is constant.
Component square_step(float f, float start, float dur) {
    Component c = tone(f, start, dur, 0, 1, 0);
    c.wave = Wave::Square;
    c.trapezoid = true;
    return c;
}

Component fm(float fc, float fm_hz, float index, float start, float dur, float attack, float amp, float k) {
    Component c = tone(fc, start, dur, attack, amp, k);
    c.wave = Wave::Fm;
    c.mod_freq = fm_hz;
    c.index = index;
    return c;
}

Component noise(float start, float dur, float low, float high, std::uint32_t seed, float attack, float amp, float k) {
    Component c = tone(0, start, dur, attack, amp, k);
    c.wave = Wave::Noise;
    c.low = low;
    c.high = high;
    c.seed = seed;
    return c;
}

// Three partials of a plucked string: the root and its second and fourth harmonics.
void pluck_note(std::vector<Component>& out, float start, float f1, float f2, float f3) {
    // The higher the partial, the shorter it rings, so the note grows duller as it fades. Each
    // decay rate follows from its own length: 6.9078 / (0.06 - 0.002) = 119.1 for the last.
    out.push_back(tone(f1, start, 0.36f, 0.003f, 1.0f, 19.349453f));
    out.push_back(tone(f2, start, 0.16f, 0.002f, 0.42f, 43.719975f));
    out.push_back(tone(f3, start, 0.06f, 0.002f, 0.2f, 119.099236f));
}

// The order is fixed: the twelve presets by their ChimePreset number, then the four cues by their
// SoundCue number. An entry inserted or moved shifts the sounds after it.
std::vector<Recipe> recipes() {
    std::vector<Recipe> r;
    // default
    r.push_back({0.41f,
                 {tone(880, 0, 0.28f, 0.01f, 0.03f, 25.584278f), tone(1108, 0.13f, 0.28f, 0.01f, 0.03f, 25.584278f)},
                 0});
    // soft
    r.push_back({0.50f, {tone(1046, 0, 0.48f, 0.025f, 0.035f, 15.181881f)}, 0});
    // coin
    r.push_back({0.36f,
                 {tone(987, 0, 0.10f, 0.005f, 0.04f, 72.713219f), tone(1318, 0.10f, 0.10f, 0.005f, 0.04f, 72.713219f),
                  tone(1568, 0.20f, 0.14f, 0.005f, 0.04f, 51.168556f)},
                 0});
    // blip
    r.push_back({0.14f, {tone(1568, 0, 0.12f, 0.004f, 0.05f, 59.549618f)}, 0});
    // pop
    r.push_back({0.24f,
                 {sweep(Wave::Sweep, 360, 2.8888888f, 0, 0.09f, 0.004f, 1.0f, 80.322731f),
                  sweep(Wave::Sweep, 520, 3.0f, 0.11f, 0.11f, 0.004f, 0.85f, 65.167503f)},
                 0.045f});
    // pluck
    {
        // The amplitudes only set the balance between the partials; render() scales the finished
        // mix to a peak of 0.042.
        Recipe p{0.50f, {}, 0.042f};
        pluck_note(p.parts, 0, 659.3f, 1318.6f, 2637.2f);
        pluck_note(p.parts, 0.12f, 987.8f, 1975.6f, 3951.2f);
        r.push_back(std::move(p));
    }
    // glass
    r.push_back({0.80f,
                 {fm(1568, 5488, 2.4f, 0, 0.72f, 0.002f, 1.0f, 9.620829f),
                  fm(2349.3f, 4698.6f, 1.2f, 0.07f, 0.66f, 0.004f, 0.45f, 10.530114f)},
                 0.036f});
    // synth: a chord of three notes with two overtones each, then a higher note
    {
        Recipe s{0.62f, {}, 0.042f};
        for (float root : {587.3f, 740.0f, 880.0f}) {
            s.parts.push_back(tone(root, 0, 0.46f, 0.008f, 1.0f, 15.282644f));
            s.parts.push_back(tone(2.0f * root, 0, 0.22f, 0.006f, 0.5f, 32.279232f));
            s.parts.push_back(tone(3.0f * root, 0, 0.12f, 0.005f, 0.3f, 60.06744f));
        }
        s.parts.push_back(tone(1174.7f, 0.14f, 0.44f, 0.006f, 1.2f, 15.916488f));
        s.parts.push_back(tone(2349.3f, 0.14f, 0.16f, 0.004f, 0.35f, 44.280483f));
        r.push_back(std::move(s));
    }
    // shutter
    r.push_back({0.22f,
                 {noise(0, 0.03f, 1800, 9000, 12656631u, 0.001f, 1.0f, 238.19847f),
                  noise(0.085f, 0.05f, 1100, 6500, 1592590338u, 0.001f, 0.9f, 140.97459f),
                  sweep(Wave::Sweep, 210, 0.5714286f, 0.085f, 0.07f, 0.002f, 0.5f, 101.58463f)},
                 0.05f});
    // arcade
    r.push_back({0.40f,
                 {square_step(1046.5f, 0, 0.055f), square_step(1318.5f, 0.06f, 0.055f),
                  square_step(1568, 0.12f, 0.055f), sweep(Wave::Square, 2093, 1.0f, 0.18f, 0.21f, 0.002f, 1.0f, 33.210365f)},
                 0.026f});
    // powerup: whole-tone steps up from 392 Hz, then a held note
    {
        Recipe p{0.42f, {}, 0.026f};
        // Step j sounds at 392 × 2^(2j/12) Hz from j × 24 ms: j = 0 gives 392 Hz, j = 6 gives 784
        // Hz, an octave up. The ten steps end at 0.24 s, where the held note takes over at about
        // 1244.5 Hz.
        for (int j = 0; j < 10; ++j)
            p.parts.push_back(
                square_step(392.0f * std::exp2(static_cast<float>(2 * j) / 12.0f), static_cast<float>(j) * 0.024f, 0.024f));
        p.parts.push_back(sweep(Wave::Square, 392.0f * std::exp2(20.0f / 12.0f), 1.0f, 0.24f, 0.17f, 0.002f, 1.0f,
                                41.117592f));
        r.push_back(std::move(p));
    }
    // laser: 1760 Hz down three octaves
    r.push_back({0.20f, {sweep(Wave::Square, 1760, 0.125f, 0, 0.18f, 0.002f, 1.0f, 38.807613f)}, 0.028f});

    // Cues: auto_clip, disk_full, game_start, game_stop.
    r.push_back({0.26f,
                 {tone(1318, 0, 0.12f, 0.006f, 0.022f, 60.594345f), tone(1760, 0.09f, 0.16f, 0.006f, 0.022f, 44.855556f)},
                 0});
    r.push_back({0.62f,
                 {tone(392, 0, 0.28f, 0.01f, 0.06f, 25.584278f), tone(262, 0.24f, 0.36f, 0.01f, 0.06f, 19.736443f)},
                 0});
    r.push_back({0.22f,
                 {tone(659, 0, 0.10f, 0.006f, 0.03f, 73.486755f), tone(988, 0.08f, 0.13f, 0.006f, 0.03f, 55.707706f)},
                 0});
    r.push_back({0.22f,
                 {tone(988, 0, 0.10f, 0.006f, 0.03f, 73.486755f), tone(659, 0.08f, 0.13f, 0.006f, 0.03f, 55.707706f)},
                 0});
    return r;
}

float envelope(const Component& c, float t) {
    // The ramps keep a step from starting or stopping with a click: in a 55 ms step, 1 ms gives
    // 0.5, 30 ms gives 1 and 52 ms gives 0.5.
    if (c.trapezoid) return std::min(t / 0.002f, 1.0f) * std::min((c.dur - t) / 0.006f, 1.0f);
    if (t < c.attack) return t / c.attack;
    return std::exp(-(t - c.attack) * c.k);
}

void add_component(std::vector<float>& buf, const Component& c, float r) {
    const std::size_t total = buf.size();
    const auto start = static_cast<std::size_t>(c.start * r);
    const auto n = static_cast<std::size_t>(c.dur * r);
    // Must come before the subtraction below, which would wrap round for a start past the end. It
    // also ends the call at a rate of 0, where the buffer is empty, before anything is divided by
    // r.
    if (start >= total) return;
    const std::size_t count = std::min(n, total - start);
    float* out = buf.data() + start;

    const float w = kTwoPi * c.freq;
    const float w_mod = kTwoPi * c.mod_freq;
    float phase = 0;
    std::uint32_t x = c.seed;
    float lp1 = 0, lp2 = 0;
    // One-pole coefficients, held to 1 at most: at 1 the filter just passes its input, above 1 it
    // would overshoot. At 48000 Hz, 9000 Hz gives 1.18, held to 1, and 1800 Hz gives 0.236.
    const float a1 = std::min(kTwoPi * c.high / r, 1.0f);
    const float a2 = std::min(kTwoPi * c.low / r, 1.0f);

    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / r;
        float v = 0;
        switch (c.wave) {
            case Wave::Tone:
                v = std::sin(w * t);
                break;
            case Wave::Sweep:
            case Wave::Square: {
                const float f = c.ratio == 1.0f ? c.freq : c.freq * std::pow(c.ratio, t / c.dur);
                // The phase is summed sample by sample because the frequency changes; 2πft with a
                // moving f would give the wrong pitch. fmod keeps the sum below 2π, where a float
                // still resolves small steps.
                phase = std::fmod(phase + kTwoPi * f / r, kTwoPi);
                v = c.wave == Wave::Sweep ? std::sin(phase) : std::tanh(3.0f * std::sin(phase));
                break;
            }
            case Wave::Fm: {
                const float index = c.index * std::exp(-9.0f * t / c.dur);
                v = std::sin(w * t + index * std::sin(w_mod * t));
                break;
            }
            case Wave::Noise: {
                // Unsigned arithmetic wraps at 2^32 by definition, so a seed yields the same noise
                // every time. The top 24 bits fit a float exactly and map 0..16777215 to -1 up to
                // just below 1.
                x = x * 1664525u + 1013904223u;
                const float white = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
                lp1 += a1 * (white - lp1);
                lp2 += a2 * (lp1 - lp2);
                v = lp1 - lp2;
                break;
            }
        }
        out[i] += v * envelope(c, t) * c.amp;
    }
}

PreparedSound render(const Recipe& recipe, std::uint32_t rate, std::uint16_t channels) {
    const float r = static_cast<float>(rate);
    const auto frames = static_cast<std::size_t>(std::ceil(recipe.total * r));
    std::vector<float> mono(frames, 0.0f);
    for (const auto& c : recipe.parts) add_component(mono, c, r);

    if (recipe.peak == 0) {
        for (float& v : mono) v = std::clamp(v, -1.0f, 1.0f);
    } else {
        float peak = 0;
        for (float v : mono) peak = std::max(peak, std::fabs(v));
        // A silent buffer stays as it is rather than be divided by a tiny peak.
        if (peak > 0.0001f) {
            // A mix that peaks at 1.5 with a target of 0.045 gets a gain of 0.03.
            const float gain = recipe.peak / peak;
            for (float& v : mono) v *= gain;
        }
    }

    if (channels <= 1) return std::make_shared<const std::vector<float>>(std::move(mono));
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, mono[i]);
    return std::make_shared<const std::vector<float>>(std::move(out));
}

}  // namespace

ChimeSounds render_chime_sounds(std::uint32_t rate, std::uint16_t channels) {
    // Built on the first call and kept: recipes hold seconds and hertz, so one list suits every
    // rate.
    static const std::vector<Recipe> kRecipes = recipes();
    ChimeSounds s;
    for (std::size_t i = 0; i < kSynthPresetCount; ++i) s.presets[i] = render(kRecipes[i], rate, channels);
    for (std::size_t i = 0; i < kCueCount; ++i) s.cues[i] = render(kRecipes[kSynthPresetCount + i], rate, channels);
    return s;
}

}  // namespace vantle::audio
