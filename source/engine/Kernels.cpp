#include "LaneDsp.h"

//==============================================================================
// The run-of-samples fastTanh and the choice of its kernel. The AVX2 and AVX-512 kernels
// live in files of their own, the only ones built for those instruction sets, with FMA
// contraction off, so that no multiply and add are fused into a differently rounded result.

namespace LaneDsp
{
    void fastTanhSse2 (const float* x, float* out, int n) noexcept
    {
        int i = 0;

#if defined(__SSE2__)
        // Two groups of four per step, so that four divisions are under way at once.
        for (; i + 8 <= n; i += 8)
        {
            const auto a = fastTanh (_mm_loadu_ps (x + i));
            const auto b = fastTanh (_mm_loadu_ps (x + i + 4));
            _mm_storeu_ps (out + i, a);
            _mm_storeu_ps (out + i + 4, b);
        }

        for (; i + 4 <= n; i += 4)
            _mm_storeu_ps (out + i, fastTanh (_mm_loadu_ps (x + i)));
#endif

        for (; i < n; ++i)
            out[i] = fastTanh (x[i]);
    }

    namespace
    {
        enum class Feature
        {
            avx2,
            avx512
        };

        bool processorHas (Feature feature) noexcept
        {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
            __builtin_cpu_init();
            return feature == Feature::avx2 ? __builtin_cpu_supports ("avx2") : __builtin_cpu_supports ("avx512f");
#else
            return false;
#endif
        }
    }

    bool hasAvx2() noexcept { return processorHas (Feature::avx2); }
    bool hasAvx512() noexcept { return processorHas (Feature::avx512); }

    namespace
    {
        using Kernel = void (*) (const float*, float*, int) noexcept;

        // Chosen when the library loads, long before an audio thread runs.
        const Kernel kernel = hasAvx512() ? fastTanhAvx512 : hasAvx2() ? fastTanhAvx2
                                                                       : fastTanhSse2;
    }

    void fastTanh (const float* x, float* out, int n) noexcept
    {
        kernel (x, out, n);
    }
}
