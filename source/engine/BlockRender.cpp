// The block path: each lane renders a run of samples with its state in locals and its
// knob-derived values worked out once per run. Within a run no lane can change another,
// so the lanes take turns; every operation is the reference path's, in its order and
// type, so the output is the same to the bit.

#include "LoopEngine.h"

#include "LaneDsp.h"
#include "SampleAccess.h"

#include <algorithm>
#include <cmath>

namespace
{
    using LaneDsp::Pair;

    /** How the morph mode moves the read head: the other modes only set its speed. */
    enum class Head
    {
        steady,
        drift,
        stutter
    };

    Head headOf (MorphMode mode) noexcept
    {
        return mode == MorphMode::drift ? Head::drift : mode == MorphMode::stutter ? Head::stutter : Head::steady;
    }

    /** What a played run needs besides the lane and its knobs. */
    struct RunContext
    {
        double sampleRate;
        float glideCoeff;
        const float* inL;
        const float* inR;
        float* outL;
        float* outR;
    };

    template <Head head, bool overdub>
    void playLane (LoopEngine::Track& t, const LoopEngine::Knobs& k, const RunContext& c, int n) noexcept
    {
        const auto sampleRate = c.sampleRate;
        const auto length = t.length;
        const auto gainTarget = t.playing ? k.level : 0.0f;
        const auto speedTarget = LaneDsp::targetSpeed (k.rate, k.mode);
        const auto seam = std::min (0.1 * length, 0.002 * sampleRate);
        const auto driftStep = 0.19 / sampleRate;
        const auto slice = head == Head::stutter ? LaneDsp::stutterSlice (k.motion, sampleRate) : 1.0;

        const LaneDsp::Saturator dirt { k.dirt };
        const auto echoSize = (int) t.echoL.size();
        const auto echoDelay = std::clamp ((int) (sampleRate * (0.08 + 0.54 * k.motion)), 1, echoSize - 1);
        const auto balance = LaneDsp::panBalance (k.pan);
        const auto toneCoeff = Pair::both (t.toneCoeff);
        const auto echoAmount = Pair::both (k.echo);

        auto* const audioL = t.audioL.get();
        auto* const audioR = t.audioR.get();
        auto* const echoL = t.echoL.data();
        auto* const echoR = t.echoR.data();

        auto gain = t.gain;
        auto speed = t.speed;
        auto readPos = t.readPos;
        auto writePos = t.writePos;
        auto echoWrite = t.echoWrite;
        auto echoFill = t.echoFill;
        auto driftPhase = t.driftPhase;
        auto stutterStart = t.stutterStart;
        auto stutterCount = t.stutterCount;
        auto entering = t.lastMode != MorphMode::stutter;
        auto low = Pair::of (t.lowL, t.lowR);

        // Each stretch of samples goes through four passes: the heads and the read; the
        // saturator; the tone and the echo tap; the echo's tanh and the level. The read and
        // the tone carry state from sample to sample and are cheap; the two tanh stages
        // carry none, so they run over the whole stretch, several samples at a time. The
        // echo reads nothing this stretch writes, so a stretch is never longer than the delay.
        constexpr int maxStretch = 64;
        const auto stretch = std::min (maxStretch, echoDelay);
        std::array<float, 2 * maxStretch> tape, taps, wet;   // both channels, interleaved
        std::array<float, maxStretch> gains, gates;
        std::array<double, maxStretch> positions;

        for (int from = 0; from < n; from += stretch)
        {
            const auto count = std::min (stretch, n - from);

            // A glide that a step no longer moves stays where it is: the steady case needs
            // no glides and one gain for the stretch.
            const auto settled = LaneDsp::glide (gain, gainTarget, c.glideCoeff) == gain
                              && LaneDsp::glide (speed, speedTarget, c.glideCoeff) == speed;

            // The read at one position: interpolated, faded at the seam, gated, driven.
            const auto readAt = [&] (int j, double position, float gate)
            {
                // Both heads stay within 0 .. length, where the read point's own wrap changes nothing.
                const auto i0 = (int) position;
                const auto i1 = LaneDsp::wrapIndex (i0, 1, length);
                const auto fraction = (float) (position - i0);

                const auto edge = std::min (position, length - position);
                const auto fade = edge >= seam ? 1.0f : (float) std::clamp (edge / seam, 0.0, 1.0);

                const auto read = Pair::of (audioL[i0], audioR[i0]) * Pair::both (1.0f - fraction)
                                + Pair::of (audioL[i1], audioR[i1]) * Pair::both (fraction);
                auto faded = read * Pair::both (fade);

                if constexpr (head == Head::stutter)
                    faded = faded * Pair::both (gate);

                (faded * Pair::both (dirt.drive)).store (tape.data() + 2 * j);
            };

            for (int j = 0; j < count; ++j)
            {
                // The overdub writes before the read: the head may read what it just wrote.
                if constexpr (overdub)
                {
                    SampleAccess::store (audioL, writePos, LaneDsp::clampSample (audioL[writePos] + c.inL[from + j]));
                    SampleAccess::store (audioR, writePos, LaneDsp::clampSample (audioR[writePos] + c.inR[from + j]));
                }

                if (! settled)
                {
                    gain = LaneDsp::glide (gain, gainTarget, c.glideCoeff);
                    speed = LaneDsp::glide (speed, speedTarget, c.glideCoeff);
                    gains[(size_t) j] = gain;
                }

                auto position = readPos;
                auto speedFactor = 1.0;
                auto gate = 1.0f;

                if constexpr (head == Head::drift)
                    speedFactor = LaneDsp::driftFactor (k.motion, driftPhase);

                if constexpr (head == Head::stutter)
                {
                    position = LaneDsp::stutterPosition (stutterStart, stutterCount, readPos, slice, entering, length);
                    gate = LaneDsp::stutterGate (stutterCount, slice);
                    entering = false;
                }

                // Without an overdub nothing this stretch writes is read, so the heads run
                // ahead and the reads follow in a loop of their own.
                if constexpr (overdub)
                {
                    readAt (j, position, gate);
                }
                else
                {
                    positions[(size_t) j] = position;
                    gates[(size_t) j] = gate;
                }

                readPos = LaneDsp::wrapPosition (readPos + speed * speedFactor, length);
                writePos = LaneDsp::wrapIndex (writePos, 1, length);
                driftPhase += driftStep;

                if (driftPhase >= 1.0)
                    driftPhase -= 1.0;
            }

            if constexpr (! overdub)
                for (int j = 0; j < count; ++j)
                    readAt (j, positions[(size_t) j], gates[(size_t) j]);

            const auto values = 2 * count;
            LaneDsp::fastTanh (tape.data(), tape.data(), values);

            for (int i = 0; i < values; ++i)
                tape[(size_t) i] /= dirt.norm;

            // The echo taps of the stretch: consecutive in the line (but for its wrap), and
            // silent until the line holds a whole delay of this loop.
            const auto firstTap = LaneDsp::wrapIndex (echoWrite, echoSize - echoDelay, echoSize);
            const auto firstOpen = std::clamp (echoDelay + 1 - echoFill, 0, count);
            const auto tapsBeforeWrap = std::min (count, echoSize - firstTap);
            std::fill (taps.begin(), taps.begin() + 2 * firstOpen, 0.0f);

            for (int j = firstOpen; j < count; ++j)
            {
                const auto index = j < tapsBeforeWrap ? firstTap + j : firstTap + j - echoSize;
                taps[(size_t) (2 * j)] = echoL[index];
                taps[(size_t) (2 * j + 1)] = echoR[index];
            }

            for (int j = 0; j < count; ++j)
            {
                low = low + toneCoeff * (Pair::load (tape.data() + 2 * j) - low);
                (low + echoAmount * Pair::load (taps.data() + 2 * j)).store (wet.data() + 2 * j);
            }

            // The echo line takes tanh of the wet signal; the lane's output is the wet signal
            // at its level and pan. tape now holds the tanh.
            LaneDsp::fastTanh (wet.data(), tape.data(), values);

            const auto writesBeforeWrap = std::min (count, echoSize - echoWrite);

            for (int j = 0; j < writesBeforeWrap; ++j)
            {
                echoL[echoWrite + j] = tape[(size_t) (2 * j)];
                echoR[echoWrite + j] = tape[(size_t) (2 * j + 1)];
            }

            for (int j = writesBeforeWrap; j < count; ++j)
            {
                echoL[echoWrite + j - echoSize] = tape[(size_t) (2 * j)];
                echoR[echoWrite + j - echoSize] = tape[(size_t) (2 * j + 1)];
            }

            echoWrite = count < echoSize - echoWrite ? echoWrite + count : echoWrite + count - echoSize;
            echoFill = std::min (echoFill + count, echoSize);

            if (settled)
            {
                for (int j = 0; j < count; ++j)
                {
                    c.outL[from + j] = balance[0] * wet[(size_t) (2 * j)] * gain;
                    c.outR[from + j] = balance[1] * wet[(size_t) (2 * j + 1)] * gain;
                }
            }
            else
            {
                for (int j = 0; j < count; ++j)
                {
                    c.outL[from + j] = balance[0] * wet[(size_t) (2 * j)] * gains[(size_t) j];
                    c.outR[from + j] = balance[1] * wet[(size_t) (2 * j + 1)] * gains[(size_t) j];
                }
            }
        }

        t.gain = gain;
        t.speed = speed;
        t.readPos = readPos;
        t.writePos = writePos;
        t.echoWrite = echoWrite;
        t.echoFill = echoFill;
        t.driftPhase = driftPhase;
        t.stutterStart = stutterStart;
        t.stutterCount = stutterCount;
        t.lowL = low.first();
        t.lowR = low.second();
        t.lastMode = k.mode;

        if (overdub)
            t.overviewStale = true;
    }

    template <Head head>
    void playLane (LoopEngine::Track& t, const LoopEngine::Knobs& k, const RunContext& c, int n) noexcept
    {
        if (t.overdubbing)
            playLane<head, true> (t, k, c, n);
        else
            playLane<head, false> (t, k, c, n);
    }
}

//==============================================================================
void LoopEngine::process (const float* inputL, const float* inputR, int numSamples,
                          const std::array<Knobs, numLanes>& knobs, const LaneBuffers& out) noexcept
{
    for (int done = 0; done < numSamples;)
    {
        if (sync.isBoundary())
            runArmed();

        const auto n = runLength (numSamples - done);

        for (int j = 0; j < n; ++j)
        {
            cleanL[(size_t) j] = std::isfinite (inputL[done + j]) ? inputL[done + j] : 0.0f;
            cleanR[(size_t) j] = std::isfinite (inputR[done + j]) ? inputR[done + j] : 0.0f;
        }

        const auto periodBefore = sync.getPeriod();

        for (int lane = 0; lane < numLanes; ++lane)
            renderRun (lane, knobs[(size_t) lane], cleanL.data(), cleanR.data(), n,
                       out.lanes[(size_t) lane][0] + done, out.lanes[(size_t) lane][1] + done);

        sync.advance (n, periodBefore);

        // The reference adds the lanes that play to zero, in lane order; adding a silent
        // lane's zero changes no sum that starts from zero.
        if (out.mix[0] != nullptr && out.mix[1] != nullptr)
        {
            for (size_t ch = 0; ch < 2; ++ch)
            {
                auto* const mix = out.mix[ch] + done;
                std::fill (mix, mix + n, 0.0f);

                for (const auto& lane : out.lanes)
                    for (int j = 0; j < n; ++j)
                        mix[j] += lane[ch][done + j];
            }
        }

        done += n;
    }
}

/** The samples up to the next point where one lane can change the others: a boundary
    with something armed, or a first pass filling its lane on its last sample.
*/
int LoopEngine::runLength (int remaining) const noexcept
{
    auto n = std::min (remaining, maxRun);
    const auto anyArmed = std::any_of (tracks.begin(), tracks.end(), [] (const Track& t) { return t.armed != LaneOp::none; });

    if (anyArmed && sync.samplesToBoundary() > 0)
        n = std::min (n, sync.samplesToBoundary());

    for (const auto& t : tracks)
        if (t.recording)
            n = std::min (n, std::max (1, capacity - t.recordPos));

    return n;
}

void LoopEngine::renderRun (int lane, const Knobs& k, const float* inL, const float* inR, int n,
                            float* outL, float* outR) noexcept
{
    auto& t = tracks[(size_t) lane];
    const auto audible = [&] { return t.length >= 1 && lane != cloneTarget; };

    if (t.recording && audible())
    {
        // Not reached by the pedals (a lane records only when empty), but kept exact.
        for (int j = 0; j < n; ++j)
        {
            recordRun (t, inL + j, inR + j, 1);
            playRun (t, k, inL + j, inR + j, 1, outL + j, outR + j);
        }

        return;
    }

    if (t.recording)
    {
        recordRun (t, inL, inR, n);
        std::fill (outL, outL + n, 0.0f);
        std::fill (outR, outR + n, 0.0f);

        // A pass that filled the lane closed on the run's last sample, which it plays.
        if (audible())
            playRun (t, k, inL + n - 1, inR + n - 1, 1, outL + n - 1, outR + n - 1);

        return;
    }

    if (! audible())
    {
        std::fill (outL, outL + n, 0.0f);
        std::fill (outR, outR + n, 0.0f);
        return;
    }

    playRun (t, k, inL, inR, n, outL, outR);
}

void LoopEngine::recordRun (Track& t, const float* inL, const float* inR, int n) noexcept
{
    const auto count = std::min (n, capacity - t.recordPos);

    for (int j = 0; j < count; ++j)
    {
        SampleAccess::store (t.audioL.get(), t.recordPos + j, LaneDsp::clampSample (inL[j]));
        SampleAccess::store (t.audioR.get(), t.recordPos + j, LaneDsp::clampSample (inR[j]));
    }

    if (count > 0)
    {
        t.recordPos += count;
        t.overviewStale = true;
    }

    if (t.recordPos >= capacity)
        closeAtLimit (t);
}

void LoopEngine::playRun (Track& t, const Knobs& k, const float* inL, const float* inR, int n,
                          float* outL, float* outR) noexcept
{
    if (n < 1)
        return;

    if (k.tone != t.toneKnob)
    {
        t.toneKnob = k.tone;
        t.toneCoeff = LaneDsp::toneCoefficient (k.tone, sampleRate);
    }

    const RunContext c { sampleRate, scene ? slowCoeff : fastCoeff, inL, inR, outL, outR };

    switch (headOf (k.mode))
    {
        case Head::drift:    playLane<Head::drift> (t, k, c, n); break;
        case Head::stutter:  playLane<Head::stutter> (t, k, c, n); break;
        case Head::steady:
        default:             playLane<Head::steady> (t, k, c, n); break;
    }
}
