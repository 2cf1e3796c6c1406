/*
 * Evaluates tanh as m / (m + 2) with m = e^(2|x|) - 1, in doubles, and narrows to floats before
 * the sign returns. The public function loads the step table once, takes sixteen values a turn,
 * then eight, and leaves fewer than eight to the AVX2 version. Built without AVX-512F, it hands
 * that version everything.
 */
#include "LaneDsp.h"

//==============================================================================
// fastTanh eight doubles at a time. Built with -mavx512f and contraction off: only called
// once the processor has said it has AVX-512F. The table of sixteenths fits two registers,
// so one permute looks up all eight steps.

#if defined(__AVX512F__)
#include <immintrin.h>

namespace
{
    __m256 tanhMagnitude8 (__m512d xd, __m512d lowSteps, __m512d highSteps) noexcept
    {
        using namespace LaneDsp::TanhConstants;

        // The casts to integers are needed because the double form of andnot belongs to AVX-512DQ,
        // not AVX-512F.
        const auto magnitude = _mm512_castsi512_pd (_mm512_andnot_si512 (_mm512_castpd_si512 (_mm512_set1_pd (-0.0)),
                                                                         _mm512_castpd_si512 (xd)));
        // Operand order matters: min returns its second operand when either is NaN, so a NaN input
        // stays NaN, while an infinity becomes saturation.
        const auto ax = _mm512_min_pd (_mm512_set1_pd (saturation), magnitude);
        const auto y = _mm512_mul_pd (ax, _mm512_set1_pd (32.0 / ln2));
        const auto shifted = _mm512_add_pd (y, _mm512_set1_pd (roundingShift));
        const auto k = _mm512_castpd_si512 (shifted);
        const auto g = _mm512_mul_pd (_mm512_sub_pd (y, _mm512_sub_pd (shifted, _mm512_set1_pd (roundingShift))),
                                      _mm512_set1_pd (ln2 / 16.0));

        // Horner's rule for e^g - 1 up to g^4 / 24; rounding to the nearest k keeps |g| within ln2
        // / 32, so these few terms do.
        auto series = _mm512_add_pd (_mm512_set1_pd (1.0 / 6.0), _mm512_mul_pd (g, _mm512_set1_pd (1.0 / 24.0)));
        series = _mm512_add_pd (_mm512_set1_pd (1.0 / 2.0), _mm512_mul_pd (g, series));
        series = _mm512_add_pd (_mm512_set1_pd (1.0), _mm512_mul_pd (g, series));
        const auto expm1g = _mm512_mul_pd (g, series);

        // The permute reads only the low four bits of each index: k & 15.
        const auto steps = _mm512_castpd_si512 (_mm512_permutex2var_pd (lowSteps, k, highSteps));
        const auto scale = _mm512_castsi512_pd (_mm512_add_epi64 (steps, _mm512_slli_epi64 (_mm512_srli_epi64 (k, 4), 52)));
        // For tiny inputs k is 0 and scale is 1, so m is expm1g itself and no digits are lost to
        // subtracting 1.
        const auto m = _mm512_add_pd (_mm512_mul_pd (scale, expm1g), _mm512_sub_pd (scale, _mm512_set1_pd (1.0)));
        return _mm512_cvtpd_ps (_mm512_div_pd (m, _mm512_add_pd (m, _mm512_set1_pd (2.0))));
    }

    __m256 withSignOf8 (__m256 t, __m256 x) noexcept
    {
        // Copying the sign bit, rather than comparing with zero, keeps -0.0 as -0.0.
        const auto sign = _mm256_set1_ps (-0.0f);
        return _mm256_or_ps (_mm256_andnot_ps (sign, t), _mm256_and_ps (sign, x));
    }
}

void LaneDsp::fastTanhAvx512 (const float* x, float* out, int n) noexcept
{
    const auto lowSteps = _mm512_loadu_pd (exp2Sixteenths.data());
    const auto highSteps = _mm512_loadu_pd (exp2Sixteenths.data() + 8);
    int i = 0;

    for (; i + 16 <= n; i += 16)
    {
        const auto a = _mm256_loadu_ps (x + i);
        const auto b = _mm256_loadu_ps (x + i + 8);
        const auto ta = withSignOf8 (tanhMagnitude8 (_mm512_cvtps_pd (a), lowSteps, highSteps), a);
        const auto tb = withSignOf8 (tanhMagnitude8 (_mm512_cvtps_pd (b), lowSteps, highSteps), b);
        _mm256_storeu_ps (out + i, ta);
        _mm256_storeu_ps (out + i + 8, tb);
    }

    for (; i + 8 <= n; i += 8)
    {
        const auto a = _mm256_loadu_ps (x + i);
        _mm256_storeu_ps (out + i, withSignOf8 (tanhMagnitude8 (_mm512_cvtps_pd (a), lowSteps, highSteps), a));
    }

    // With n = 29, one turn of sixteen and one of eight leave five values for this call.
    fastTanhAvx2 (x + i, out + i, n - i);
}
#else
void LaneDsp::fastTanhAvx512 (const float* x, float* out, int n) noexcept
{
    fastTanhAvx2 (x, out, n);
}
#endif
