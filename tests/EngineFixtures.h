#pragma once

#include "LoopEngine.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

//==============================================================================
/* Small helpers that build a real LoopEngine and drive it sample by sample, the
   way the processor's block callback does. Shared by the engine tests and the
   engine benchmark; nothing here depends on a test framework.
*/

using KnobSet = std::array<LoopEngine::Knobs, LoopEngine::numLanes>;
using StereoSample = std::array<float, 2>;

constexpr int numLanes = LoopEngine::numLanes;
constexpr int blockCopy = 4096;       // the clone copy budget the processor passes
constexpr int overviewRebuild = 8;    // publishes per overview rebuild

/** Knob records at their defaults: rate 1, motion 0.35, tone 0.85, level 0.8. */
inline KnobSet defaultKnobs() noexcept
{
    return {};
}

/** An engine prepared for `seconds` per lane at `rate`. The engine is neither
    copyable nor movable, so it lives on the heap.
*/
inline std::unique_ptr<LoopEngine> preparedEngine (double rate, double seconds = 30.0)
{
    auto engine = std::make_unique<LoopEngine>();
    engine->prepare (rate, seconds);
    return engine;
}

//==============================================================================
/** Test signals: index of the sample in the run -> one stereo input frame. */
struct Constant
{
    float left = 0.5f, right = 0.5f;
    StereoSample operator() (int) const noexcept { return { left, right }; }
};

struct Silence
{
    StereoSample operator() (int) const noexcept { return { 0.0f, 0.0f }; }
};

/** A sample-exact ramp that makes every recorded index recognisable. */
struct Ramp
{
    float step = 1.0e-4f;
    StereoSample operator() (int i) const noexcept { return { step * (float) (i + 1), -step * (float) (i + 1) }; }
};

/** Deterministic white noise in -amplitude .. amplitude (a 32-bit LCG). */
struct Noise
{
    float amplitude = 0.5f;
    std::uint32_t state = 12345u;

    StereoSample operator() (int) noexcept
    {
        return { next(), next() };
    }

    float next() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return amplitude * ((float) (state >> 8) / 8388608.0f - 1.0f);
    }
};

/** A sine at `cycles` per sample on the left, a quarter turn later on the right. */
struct Sine
{
    double cycles = 0.01;
    float amplitude = 0.5f;

    StereoSample operator() (int i) const noexcept
    {
        const auto phase = 6.283185307179586 * cycles * i;
        return { amplitude * (float) std::sin (phase), amplitude * (float) std::cos (phase) };
    }
};

//==============================================================================
/** Processes `count` samples of `signal`; `onFrame (i, frame)` sees every result. */
template <typename Signal, typename OnFrame>
void runSamples (LoopEngine& engine, int count, Signal&& signal, const KnobSet& knobs, OnFrame&& onFrame)
{
    for (int i = 0; i < count; ++i)
        onFrame (i, engine.process (signal (i), knobs));
}

template <typename Signal>
void runSamples (LoopEngine& engine, int count, Signal&& signal, const KnobSet& knobs = defaultKnobs())
{
    runSamples (engine, count, signal, knobs, [] (int, const LoopEngine::Frame&) {});
}

inline void runSilence (LoopEngine& engine, int count, const KnobSet& knobs = defaultKnobs())
{
    runSamples (engine, count, Silence {}, knobs);
}

/** Selects `lane`, starts recording at once, feeds `length` samples of `signal`
    and closes the phrase (unquantised), as a player with sync off would.
*/
template <typename Signal>
void recordLoop (LoopEngine& engine, int lane, int length, Signal&& signal, const KnobSet& knobs = defaultKnobs())
{
    engine.selected.store (lane);
    engine.action (LoopEngine::Record, false);
    runSamples (engine, length, signal, knobs);
    engine.action (LoopEngine::Record, false);
}

inline void recordLoop (LoopEngine& engine, int lane, int length)
{
    recordLoop (engine, lane, length, Constant {});
}

/** Applies `action` to `lane` by selecting it first. */
inline void actOn (LoopEngine& engine, int lane, LoopEngine::Action action, bool quantise = false)
{
    engine.selected.store (lane);
    engine.action (action, quantise);
}

//==============================================================================
/** Samples until the next process() call falls on a sync boundary (0 when it already does). */
inline int samplesToBoundary (const LoopEngine& engine) noexcept
{
    if (engine.syncLength < 1)
        return 0;

    const auto period = (std::uint64_t) engine.syncLength;
    return (int) ((period - engine.clock % period) % period);
}

/** Runs up to the next boundary: the next process() call executes what is armed. */
inline int runToBoundary (LoopEngine& engine, const KnobSet& knobs = defaultKnobs())
{
    const auto count = samplesToBoundary (engine);
    runSilence (engine, count, knobs);
    return count;
}

/** Calls beginBlock with the processor's budget until the running clone completes;
    returns the number of blocks it took.
*/
inline int completeClone (LoopEngine& engine, int maxCopy = blockCopy)
{
    int blocks = 0;

    while (engine.cloneTarget >= 0)
    {
        engine.beginBlock (maxCopy);
        ++blocks;
    }

    return blocks;
}

/** Publishes often enough that every lane's overview has been rebuilt once. */
inline void refreshOverview (LoopEngine& engine)
{
    for (int i = 0; i < overviewRebuild; ++i)
        engine.publish();
}

//==============================================================================
/** A demanding session for the benchmark and the precision checks: every lane in a
    different morph mode with dirt, echo and tone engaged.
*/
inline KnobSet busyKnobs() noexcept
{
    KnobSet knobs;

    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& k = knobs[(size_t) lane];
        k.mode = lane;
        k.rate = 0.75f + 0.1f * (float) lane;
        k.motion = 0.2f + 0.12f * (float) lane;
        k.dirt = 0.3f + 0.1f * (float) lane;
        k.echo = 0.35f + 0.08f * (float) lane;
        k.tone = 0.5f + 0.07f * (float) lane;
        k.level = 0.9f;
        k.pan = -0.5f + 0.2f * (float) lane;
    }

    return knobs;
}

/** Fills all six lanes with `length`-sample loops of `signal` by recording them side by
    side; a loop of the full capacity closes itself.
*/
template <typename Signal>
void fillAllLanes (LoopEngine& engine, int length, Signal&& signal)
{
    for (int lane = 0; lane < numLanes; ++lane)
        engine.execute (lane, LoopEngine::startRecord);

    runSamples (engine, length, signal);

    for (int lane = 0; lane < numLanes; ++lane)
        if (engine.tracks[(size_t) lane].recording)
            engine.execute (lane, LoopEngine::closePhrase);
}
