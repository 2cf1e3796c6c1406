#pragma once

#include <atomic>

//==============================================================================
// Lane audio is written by the audio thread while snapshot() may read it from another
// thread; relaxed atomic access on both sides keeps that race-free and compiles to plain
// moves.
namespace SampleAccess
{
    inline void store (float* buffer, int index, float value) noexcept
    {
        std::atomic_ref<float> (buffer[index]).store (value, std::memory_order_relaxed);
    }

    inline float load (float* buffer, int index) noexcept
    {
        return std::atomic_ref<float> (buffer[index]).load (std::memory_order_relaxed);
    }
}
