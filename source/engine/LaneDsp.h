#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ChunkedChannel.h"
#include "LaneCodes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

//==============================================================================
/** The stages of one lane's signal chain, in the order a sample passes them: read head
    and morph, seam fade, saturator, tone, echo, level and pan.

    Each stage is a small function of the values it is given; the engine holds each
    lane's state and calls them once per sample on the audio thread. They keep every
    operation in its order and type: the output is checked bit for bit.
*/
namespace LaneDsp
{
    constexpr double twoPi = 6.283185307179586;

    /** The largest magnitude a lane stores. */
    constexpr float sampleLimit = 4.0f;

    inline float clampSample (float x) noexcept
    {
        return std::clamp (x, -sampleLimit, sampleLimit);
    }

    /** The feedback knob as an overdub uses it: 0 .. 1, and 1 for what is not a number. */
    inline float overdubFeedback (float knob) noexcept
    {
        return knob < 1.0f ? (knob > 0.0f ? knob : 0.0f) : 1.0f;
    }

    /** A loop sample under the overdub's write head, with the input added. At feedback 1
        the product is the old sample itself, so the sum is the plain old + input.
    */
    inline float overdubSample (float old, float feedback, float input) noexcept
    {
        return clampSample (old * feedback + input);
    }

    /** How many samples an overdub's punch-in and punch-out each take to crossfade the
        loop's feedback and the input: 5 ms at any rate. Long enough that neither end steps
        (the ramp's steepest step is 1.5 / 240 of the jump it crossfades at 48 kHz: for a
        full-scale jump, a fifth of a full-scale 440 Hz sine's own), short enough that a
        note struck on the press keeps its attack.
    */
    inline int punchLength (double sampleRate) noexcept
    {
        return std::max (1, (int) std::lround (0.005 * sampleRate));
    }

    /** The punch crossfade's gain at step `k` of `steps` (0 < k < steps): a smoothstep,
        which leaves and reaches its ends with no change of slope, and whose fall is its
        rise turned round (g (k) + g (steps - k) = 1), so that a pass that ends where it
        began crossfades its last lap into its first without a dip in the level.
    */
    inline float punchGain (int k, int steps) noexcept
    {
        const auto x = (float) k / (float) steps;
        return x * x * (3.0f - 2.0f * x);
    }

    /** overdubSample with its input at `gain` and its feedback that much of the way from 1:
        a punch's crossfade from the loop as it was to the overdub.
    */
    inline float punchSample (float old, float feedback, float input, float gain) noexcept
    {
        return clampSample (old * (1.0f + gain * (feedback - 1.0f)) + input * gain);
    }

    /** Wraps a read position into 0 .. length. */
    inline double wrapPosition (double t, int length) noexcept
    {
        const auto L = (double) length;

        // Heads move a few samples per call, so nearly every call takes the one-step
        // branch, which gives exactly what fmod gives (t - L is exact for L <= t < 2L).
        auto p = t;

        if (p >= L)
            p = p < 2.0 * L ? p - L : std::fmod (p, L);
        else if (p <= -L)
            p = std::fmod (p, L);

        if (p < 0.0)
            p += L;

        if (p >= L)
            p = 0.0;

        return p;
    }

    /** (index + step) mod size, for 0 <= index < size and 0 < step <= size. */
    inline int wrapIndex (int index, int step, int size) noexcept
    {
        const auto next = index + step;
        return next >= size ? next - size : next;
    }

    /** fmod (count, slice) for a whole count from 0 to 5 × slice, without fmod's cost.
        Exact for the first three repeats of a slice; in the fourth it can differ from
        fmod in the last bit of the position (about 1e-12 of a sample).
    */
    inline double slicePhase (double count, double slice) noexcept
    {
        auto q = count - (double) (int) (count / slice) * slice;

        if (q < 0.0)
            q += slice;
        else if (q >= slice)
            q -= slice;

        return q;
    }

    // 2^(j / 16) for j = 0 .. 15, the coarse steps of fastTanh's exponential.
    inline const auto exp2Sixteenths = []
    {
        std::array<double, 16> table {};

        for (size_t j = 0; j < table.size(); ++j)
            table[j] = std::exp2 ((double) j / 16.0);

        return table;
    }();

    namespace TanhConstants
    {
        constexpr double ln2 = 0.6931471805599453;
        constexpr double saturation = 9.5;                    // tanhf is exactly 1 from 9.011 on
        constexpr double roundingShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number
    }

    /** The tanh of the saturator and the echo feedback: within 2 ulp of std::tanh for
        every finite float, at a third of its cost.
    */
    inline float fastTanh (float x) noexcept
    {
        // tanh |x| = m / (m + 2) with m = e^(2|x|) - 1, worked in double precision. The
        // exponent 32 |x| / ln 2 is rounded to whole sixteenths k: 2^(k / 16) comes from
        // the table and the exponent bits, the rest g (|g| <= ln 2 / 32) from a short
        // series for e^g - 1. Near zero m is the series alone, so small inputs keep
        // their full relative precision.
        using namespace TanhConstants;

        const auto ax = std::min (std::abs ((double) x), saturation);
        const auto y = ax * (32.0 / ln2);
        const auto shifted = y + roundingShift;
        const auto k = std::bit_cast<std::int64_t> (shifted);  // the low bits hold round (y)
        const auto g = (y - (shifted - roundingShift)) * (ln2 / 16.0);
        const auto expm1g = g * (1.0 + g * (1.0 / 2.0 + g * (1.0 / 6.0 + g * (1.0 / 24.0))));

        const auto stepBits = std::bit_cast<std::int64_t> (exp2Sixteenths[(size_t) (k & 15)]);
        const auto scale = std::bit_cast<double> (stepBits + ((k >> 4) << 52));  // 2^(round (y) / 16)
        const auto m = scale * expm1g + (scale - 1.0);

        return std::copysign ((float) (m / (m + 2.0)), x);
    }

    //==============================================================================
    /** Two floats worked side by side, the left and right channels of one sample, or two
        neighbouring samples of one channel. Every operation is the one the scalar code
        does, so the results are the same bits; with SSE2, the x86-64 baseline, the pair is
        one register.
    */
#if defined(__SSE2__)
    struct Pair
    {
        static Pair of (float a, float b) noexcept { return { _mm_setr_ps (a, b, 0.0f, 0.0f) }; }
        static Pair both (float x) noexcept { return { _mm_set1_ps (x) }; }

        /** Two floats from consecutive addresses. */
        static Pair load (const float* p) noexcept { return { _mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (p))) }; }
        void store (float* p) const noexcept { _mm_storel_epi64 (reinterpret_cast<__m128i*> (p), _mm_castps_si128 (v)); }

        float first() const noexcept { return _mm_cvtss_f32 (v); }
        float second() const noexcept { return _mm_cvtss_f32 (_mm_shuffle_ps (v, v, 1)); }

        friend Pair operator+ (Pair a, Pair b) noexcept { return { _mm_add_ps (a.v, b.v) }; }
        friend Pair operator- (Pair a, Pair b) noexcept { return { _mm_sub_ps (a.v, b.v) }; }
        friend Pair operator* (Pair a, Pair b) noexcept { return { _mm_mul_ps (a.v, b.v) }; }
        friend Pair operator/ (Pair a, Pair b) noexcept { return { _mm_div_ps (a.v, b.v) }; }

        __m128 v;
    };

    /** |fastTanh| of two floats held as doubles, as two floats in the low half. */
    inline __m128 tanhMagnitude (__m128d xd) noexcept
    {
        using namespace TanhConstants;

        // min (saturation, |x|) as _mm_min_pd orders it is std::min (|x|, saturation), NaN included.
        const auto ax = _mm_min_pd (_mm_set1_pd (saturation), _mm_andnot_pd (_mm_set1_pd (-0.0), xd));
        const auto y = _mm_mul_pd (ax, _mm_set1_pd (32.0 / ln2));
        const auto shifted = _mm_add_pd (y, _mm_set1_pd (roundingShift));
        const auto k = _mm_castpd_si128 (shifted);
        const auto g = _mm_mul_pd (_mm_sub_pd (y, _mm_sub_pd (shifted, _mm_set1_pd (roundingShift))), _mm_set1_pd (ln2 / 16.0));

        auto series = _mm_add_pd (_mm_set1_pd (1.0 / 6.0), _mm_mul_pd (g, _mm_set1_pd (1.0 / 24.0)));
        series = _mm_add_pd (_mm_set1_pd (1.0 / 2.0), _mm_mul_pd (g, series));
        series = _mm_add_pd (_mm_set1_pd (1.0), _mm_mul_pd (g, series));
        const auto expm1g = _mm_mul_pd (g, series);

        // k is positive, so the logical shift is the scalar code's arithmetic one.
        const auto low = _mm_cvtsi128_si64 (k) & 15;
        const auto high = _mm_cvtsi128_si64 (_mm_unpackhi_epi64 (k, k)) & 15;
        const auto steps = _mm_castpd_si128 (_mm_setr_pd (exp2Sixteenths[(size_t) low], exp2Sixteenths[(size_t) high]));
        const auto scale = _mm_castsi128_pd (_mm_add_epi64 (steps, _mm_slli_epi64 (_mm_srli_epi64 (k, 4), 52)));
        const auto m = _mm_add_pd (_mm_mul_pd (scale, expm1g), _mm_sub_pd (scale, _mm_set1_pd (1.0)));
        return _mm_cvtpd_ps (_mm_div_pd (m, _mm_add_pd (m, _mm_set1_pd (2.0))));
    }

    /** The magnitudes t with the signs of x: std::copysign. */
    inline __m128 withSignOf (__m128 t, __m128 x) noexcept
    {
        const auto sign = _mm_set1_ps (-0.0f);
        return _mm_or_ps (_mm_andnot_ps (sign, t), _mm_and_ps (sign, x));
    }

    /** fastTanh of both floats, in the same double-precision steps, two at a time. */
    inline Pair fastTanh (Pair x) noexcept
    {
        return { withSignOf (tanhMagnitude (_mm_cvtps_pd (x.v)), x.v) };
    }

    /** fastTanh of four floats. */
    inline __m128 fastTanh (__m128 x) noexcept
    {
        const auto low = tanhMagnitude (_mm_cvtps_pd (x));
        const auto high = tanhMagnitude (_mm_cvtps_pd (_mm_movehl_ps (x, x)));
        return withSignOf (_mm_movelh_ps (low, high), x);
    }
#else
    struct Pair
    {
        static Pair of (float a, float b) noexcept { return { a, b }; }
        static Pair both (float x) noexcept { return { x, x }; }
        static Pair load (const float* p) noexcept { return { p[0], p[1] }; }
        void store (float* p) const noexcept
        {
            p[0] = a;
            p[1] = b;
        }

        float first() const noexcept { return a; }
        float second() const noexcept { return b; }

        friend Pair operator+ (Pair x, Pair y) noexcept { return { x.a + y.a, x.b + y.b }; }
        friend Pair operator- (Pair x, Pair y) noexcept { return { x.a - y.a, x.b - y.b }; }
        friend Pair operator* (Pair x, Pair y) noexcept { return { x.a * y.a, x.b * y.b }; }
        friend Pair operator/ (Pair x, Pair y) noexcept { return { x.a / y.a, x.b / y.b }; }

        float a, b;
    };

    inline Pair fastTanh (Pair x) noexcept
    {
        return { fastTanh (x.a), fastTanh (x.b) };
    }
#endif

    /** out[i] = fastTanh (x[i]) for n floats, out may be x: with AVX-512 or AVX2 where the
        processor has it (chosen once, at load), else with SSE2. The same bits every way.
    */
    void fastTanh (const float* x, float* out, int n) noexcept;

    /** The kernels fastTanh (x, out, n) chooses from, for the tests that compare them. */
    void fastTanhSse2 (const float* x, float* out, int n) noexcept;
    void fastTanhAvx2 (const float* x, float* out, int n) noexcept;
    void fastTanhAvx512 (const float* x, float* out, int n) noexcept;
    bool hasAvx2() noexcept;
    bool hasAvx512() noexcept;

    //==============================================================================
    /** What the read of a lane needs: its audio, its length, the seam fade's length and the
        saturator's drive.
    */
    struct ReadSource
    {
        const ChunkedChannel* left;
        const ChunkedChannel* right;
        int length;
        double seam;
        float drive;
    };

    /** One read of both channels: interpolated at a position within 0 .. length (where the
        read point's own wrap changes nothing), faded at the seam, gated (1 but in stutter,
        and x * 1 is x) and driven into the saturator.
    */
    inline Pair readOne (const ReadSource& source, double position, float gate) noexcept
    {
        const auto i0 = (int) position;
        const auto i1 = wrapIndex (i0, 1, source.length);
        const auto fraction = (float) (position - i0);

        const auto edge = std::min (position, source.length - position);
        const auto fade = edge >= source.seam ? 1.0f : (float) std::clamp (edge / source.seam, 0.0, 1.0);

        const auto [l0, l1] = source.left->readNeighbours (i0, i1);
        const auto [r0, r1] = source.right->readNeighbours (i0, i1);
        const auto read = Pair::of (l0, r0) * Pair::both (1.0f - fraction) + Pair::of (l1, r1) * Pair::both (fraction);
        return read * Pair::both (fade) * Pair::both (gate) * Pair::both (source.drive);
    }

    /** out[i] = fastTanh (x[i] * gain[i]) for n samples; out may be x. */
    inline void tanhOfProducts (const float* x, const float* gain, float* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = x[i] * gain[i];

        fastTanh (out, out, n);
    }

    //==============================================================================
    // Read head and morph

    /** One step of the glide that takes gain and speed to their targets without clicks. */
    inline float glide (float value, float target, float coeff) noexcept
    {
        return value + coeff * (target - value);
    }

    /** The speed the head glides to: the rate knob, turned round or scaled by the mode. */
    inline float targetSpeed (float rate, MorphMode mode) noexcept
    {
        const auto factor = [mode]
        {
            switch (mode)
            {
                case MorphMode::reverse: return -1.0;
                case MorphMode::halfSpeed: return 0.5;
                case MorphMode::doubleSpeed: return 2.0;
                case MorphMode::original:
                case MorphMode::stutter:
                case MorphMode::drift:
                default: return 1.0;
            }
        }();

        return (float) (rate * factor);
    }

    /** Drift's slow wobble of the head's speed, deeper with more motion. */
    inline double driftFactor (float motion, double phase) noexcept
    {
        return 1.0 + 0.14 * motion * std::sin (twoPi * phase);
    }

    /** How far the drift phase moves per sample: a cycle every 1 / 0.19 seconds. */
    inline double driftStep (double sampleRate) noexcept
    {
        return 0.19 / sampleRate;
    }

    /** The drift phase one sample on. */
    inline double advanceDrift (double phase, double sampleRate) noexcept
    {
        phase += driftStep (sampleRate);

        if (phase >= 1.0)
            phase -= 1.0;

        return phase;
    }

    /** Stutter's slice in samples: shorter with more motion, never below 32. */
    inline double stutterSlice (float motion, double sampleRate) noexcept
    {
        return std::max (sampleRate * (0.018 + 0.32 * (1.0 - motion)), 32.0);
    }

    /** Stutter's read position: the slice that starts at `start`, repeated four times.
        A fresh slice is taken from the head on entering stutter and after the fourth
        repeat; `count` counts the samples played since.
    */
    inline double stutterPosition (double& start, double& count, double head, double slice,
                                   bool entering, int length) noexcept
    {
        if (entering || count >= 4.0 * slice)
        {
            start = head;
            count = 0.0;
        }

        const auto position = wrapPosition (start + slicePhase (count, slice), length);
        count += 1.0;
        return position;
    }

    /** Stutter's short ramp in and out of every repeat, so the jumps do not click. */
    inline float stutterGate (double count, double slice) noexcept
    {
        const auto q = slicePhase (count, slice);
        return (float) std::clamp (std::min (slice - q, q) / std::min (0.1 * slice, 128.0), 0.0, 1.0);
    }

    /** A read position as the two samples either side of it and the fraction between. */
    struct ReadPoint
    {
        ReadPoint (double position, int length) noexcept
        {
            const auto p = wrapPosition (position, length);
            i0 = (int) p;
            i1 = wrapIndex (i0, 1, length);
            fraction = (float) (p - i0);
        }

        /** The linear interpolation of `audio` at this point. */
        float read (const ChunkedChannel& audio) const noexcept
        {
            return audio.read (i0) * (1.0f - fraction) + audio.read (i1) * fraction;
        }

        int i0 = 0, i1 = 0;
        float fraction = 0.0f;
    };

    //==============================================================================
    /** The length of the seam fade's ramps, in samples. */
    inline double seamLength (int length, double sampleRate) noexcept
    {
        return std::min (0.1 * length, 0.002 * sampleRate);
    }

    /** The seam fade: a short ramp at both ends of the loop, so its seam does not click. */
    inline float seamFade (double position, int length, double sampleRate) noexcept
    {
        const auto seam = seamLength (length, sampleRate);
        return (float) std::clamp (std::min (position, length - position) / seam, 0.0, 1.0);
    }

    //==============================================================================
    /** The saturator of the dirt knob: more drive into tanh, with the loudness kept level. */
    struct Saturator
    {
        explicit Saturator (float dirt) noexcept
            : drive (1.0f + 13.0f * dirt),
              norm (std::sqrt (drive))
        {
        }

        float process (float x) const noexcept
        {
            return fastTanh (drive * x) / norm;
        }

        Pair process (Pair x) const noexcept
        {
            return fastTanh (Pair::both (drive) * x) / Pair::both (norm);
        }

        float drive, norm;
    };

    //==============================================================================
    /** The tone knob's one-pole low-pass coefficient: a cutoff from 180 Hz up to 15.3 kHz,
        capped below Nyquist. Costly, so the lane keeps it until the knob moves.
    */
    inline float toneCoefficient (float tone, double sampleRate) noexcept
    {
        const auto fc = std::min (180.0 * std::pow (85.0, (double) tone), 0.43 * sampleRate);
        return (float) (1.0 - std::exp (-twoPi * fc / sampleRate));
    }

    /** One step of the one-pole low-pass; returns its new state. */
    inline float lowPass (float& low, float x, float coeff) noexcept
    {
        low += coeff * (x - low);
        return low;
    }

    //==============================================================================
    /** The echo's delay in samples for a line of `size`: motion sets 80 to 620 ms. */
    inline int echoDelay (float motion, double sampleRate, int size) noexcept
    {
        return std::clamp ((int) (sampleRate * (0.08 + 0.54 * motion)), 1, size - 1);
    }

    /** Where the echo reads this sample: `delay` behind the write index, once the line
        holds that much of this loop.
    */
    struct EchoTap
    {
        EchoTap (float motion, double sampleRate, int size, int writeIndex, int filled) noexcept
            : delay (echoDelay (motion, sampleRate, size)),
              index (wrapIndex (writeIndex, size - delay, size)),
              open (filled > delay)
        {
        }

        float read (const float* line) const noexcept
        {
            return open ? line[index] : 0.0f;
        }

        int delay, index;
        bool open;
    };

    //==============================================================================
    /** The pan knob's gains for left and right: the far side fades, the near one stays. */
    inline std::array<float, 2> panBalance (float pan) noexcept
    {
        return { std::min (1.0f - pan, 1.0f), std::min (1.0f + pan, 1.0f) };
    }
}
