#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cmath>

//==============================================================================
/** The peaks of the raw input and of the main output, left and right, for the window's
    meters. The audio thread offers each block's peak; the window takes the largest one
    offered since it last took, so a peak between two refreshes is never missed. Both
    sides are lock-free and neither waits for the other.
*/
class PeakLevels
{
public:
    enum class Tap
    {
        input,
        output
    };

    using Pair = std::array<float, 2>;

    /** Audio thread: offers the peaks of two channels' first n samples. A NaN sample is
        passed over; an infinite one is a peak like any other.
    */
    void measure (Tap tap, const float* left, const float* right, int n) noexcept
    {
        auto& holds = holdsOf (tap);
        holds[0].offer (peakOf (left, n));
        holds[1].offer (peakOf (right, n));
    }

    /** Audio thread: the same for a buffer's first two channels; a mono buffer's one
        channel counts as both.
    */
    void measure (Tap tap, const juce::AudioBuffer<float>& buffer, int rightChannel) noexcept
    {
        if (buffer.getNumChannels() > 0)
            measure (tap, buffer.getReadPointer (0), buffer.getReadPointer (rightChannel), buffer.getNumSamples());
    }

    /** Any thread: the largest peaks offered since the last take, which starts them again from zero. */
    Pair take (Tap tap) noexcept
    {
        auto& holds = holdsOf (tap);
        return { holds[0].take(), holds[1].take() };
    }

private:
    /** One channel's peak, held until taken. */
    struct Hold
    {
        void offer (float peak) noexcept
        {
            // Only a take can come between the load and the exchange, and it lowers the
            // value, so the loop ends at once in practice.
            auto held = value.load (std::memory_order_relaxed);

            while (peak > held && ! value.compare_exchange_weak (held, peak, std::memory_order_relaxed))
            {
            }
        }

        float take() noexcept { return value.exchange (0.0f, std::memory_order_relaxed); }

        std::atomic<float> value { 0.0f };
    };

    static_assert (std::atomic<float>::is_always_lock_free);

    static float peakOf (const float* samples, int n) noexcept
    {
        auto peak = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            const auto magnitude = std::abs (samples[i]);
            peak = magnitude > peak ? magnitude : peak;  // false for a NaN, which is passed over
        }

        return peak;
    }

    std::array<Hold, 2>& holdsOf (Tap tap) noexcept { return tap == Tap::input ? input : output; }

    std::array<Hold, 2> input, output;
};
