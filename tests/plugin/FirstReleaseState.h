#pragma once

#include "engine/LoopEngine.h"

#include <array>
#include <cstdint>

// What tests/data/state-0.1.1.trv holds: a small bank and a few knobs away from their
// defaults. The same header made the file, built against release 0.1.1's processor
// (tests/data/make-state-0.1.1.sh), and tells the compatibility test what to expect, so it
// uses nothing that release lacked. The samples come from integer arithmetic, so that they
// are the same floats on every machine and compiler.
namespace torvel::firstRelease
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    /** A parameter the state stores away from its default, as a plain value. */
    struct Setting
    {
        const char* id;
        float value;
    };

    constexpr std::array<Setting, 14> settings { {
        { "l1_rate", 0.5f },
        { "l1_dirt", 0.375f },
        { "l1_mode", 1.0f },
        { "l2_pan", -0.75f },
        { "l2_level", 1.25f },
        { "l3_echo", 0.5f },
        { "l3_mode", 4.0f },
        { "l4_tone", 0.25f },
        { "l6_slice", 0.0f },
        { "dry", 0.5f },
        { "output", -12.0f },
        { "selected", 2.0f },
        { "split", 1.0f },
        { "midi1", 64.0f },
    } };

    /** A triangle with a little integer noise on it: exact in float, not trivially compressible. */
    inline float sample (int lane, int channel, int index) noexcept
    {
        const auto period = 96 + 40 * lane + 8 * channel;
        const auto phase = index % period;
        const auto triangle = phase < period / 2 ? phase : period - phase;
        auto h = (std::uint32_t) index * 0x9E3779B1u ^ (std::uint32_t) (lane * 2 + channel + 1) * 0x85EBCA77u;
        h ^= h >> 15;
        return (float) (triangle * 4 - period) / 512.0f + (float) (h & 63u) / 16384.0f;
    }

    inline LoopEngine::Clip clip (int lane, int count, bool playing, int cloneOf = -1)
    {
        LoopEngine::Clip result;
        const auto source = cloneOf >= 0 ? cloneOf : lane;

        for (int i = 0; i < count; ++i)
        {
            result.left.push_back (sample (source, 0, i));
            result.right.push_back (sample (source, 1, i));
        }

        result.playing = playing;
        result.cloneOf = cloneOf;
        return result;
    }

    /** Lane 1 a tenth of a second, lane 2 its clone, lane 3 muted, lane 4 short, 5 and 6 empty. */
    inline LoopEngine::Snapshot bank()
    {
        LoopEngine::Snapshot result;
        result.sampleRate = rate;
        result.syncLength = 4800;
        result.clips[0] = clip (0, 4800, true);
        result.clips[1] = clip (1, 4800, true, 0);
        result.clips[2] = clip (2, 2400, false);
        result.clips[3] = clip (3, 1200, true);
        return result;
    }
}
