/*
 * Computes tanh from e^(2|x|) - 1, split into a table step and a short series, then puts the
 * input's sign back. The public function walks the buffer in eights, then fours, then single
 * values through the scalar fastTanh. Built without AVX2, the same name passes the whole buffer to
 * the SSE2 version.
 */
#include "LaneDsp.h"

//==============================================================================
// fastTanh four doubles at a time. Built with -mavx2 and contraction off: only called once
// the processor has said it has AVX2.

#if defined(__AVX2__)
#include <immintrin.h>

namespace
{
    /** |fastTanh| of four floats held as doubles: the scalar code's steps, four wide. */
    __m128 tanhMagnitude (__m256d xd) noexcept
    {
        using namespace LaneDsp::TanhConstants;

        const auto ax = _mm256_min_pd (_mm256_set1_pd (saturation), _mm256_andnot_pd (_mm256_set1_pd (-0.0), xd));
        const auto y = _mm256_mul_pd (ax, _mm256_set1_pd (32.0 / ln2));
        // Adding the shift pushes y's fraction out of the mantissa and leaves the nearest whole
        // number in the low bits; subtracting it again gives that number as a double. Regrouping
        // the two would cancel them and lose g.
        const auto shifted = _mm256_add_pd (y, _mm256_set1_pd (roundingShift));
        const auto k = _mm256_castpd_si256 (shifted);
        const auto g = _mm256_mul_pd (_mm256_sub_pd (y, _mm256_sub_pd (shifted, _mm256_set1_pd (roundingShift))),
                                      _mm256_set1_pd (ln2 / 16.0));

        auto series = _mm256_add_pd (_mm256_set1_pd (1.0 / 6.0), _mm256_mul_pd (g, _mm256_set1_pd (1.0 / 24.0)));
        series = _mm256_add_pd (_mm256_set1_pd (1.0 / 2.0), _mm256_mul_pd (g, series));
        series = _mm256_add_pd (_mm256_set1_pd (1.0), _mm256_mul_pd (g, series));
        const auto expm1g = _mm256_mul_pd (g, series);

        const auto index = _mm256_and_si256 (k, _mm256_set1_epi64x (15));
        const auto steps = _mm256_castpd_si256 (_mm256_i64gather_pd (LaneDsp::exp2Sixteenths.data(), index, 8));
        // For k = 37, index 5 picks 2^(5/16) and 37 >> 4 = 2 is added to the exponent, giving
        // 2^(37/16). Bits of k above the low sixteen fall off in the left shift.
        const auto scale = _mm256_castsi256_pd (_mm256_add_epi64 (steps, _mm256_slli_epi64 (_mm256_srli_epi64 (k, 4), 52)));
        const auto m = _mm256_add_pd (_mm256_mul_pd (scale, expm1g), _mm256_sub_pd (scale, _mm256_set1_pd (1.0)));
        return _mm256_cvtpd_ps (_mm256_div_pd (m, _mm256_add_pd (m, _mm256_set1_pd (2.0))));
    }

    __m128 fastTanh4 (__m128 x) noexcept
    {
        return LaneDsp::withSignOf (tanhMagnitude (_mm256_cvtps_pd (x)), x);
    }
}

void LaneDsp::fastTanhAvx2 (const float* x, float* out, int n) noexcept
{
    int i = 0;

    for (; i + 8 <= n; i += 8)
    {
        // Both loads come before the stores, so out may be x itself.
        const auto a = fastTanh4 (_mm_loadu_ps (x + i));
        const auto b = fastTanh4 (_mm_loadu_ps (x + i + 4));
        _mm_storeu_ps (out + i, a);
        _mm_storeu_ps (out + i + 4, b);
    }

    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps (out + i, fastTanh4 (_mm_loadu_ps (x + i)));

    for (; i < n; ++i)
        out[i] = fastTanh (x[i]);
}

#else
void LaneDsp::fastTanhAvx2 (const float* x, float* out, int n) noexcept
{
    fastTanhSse2 (x, out, n);
}
#endif
