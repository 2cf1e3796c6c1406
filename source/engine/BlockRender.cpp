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

    /** True when the positions are consecutive whole samples, as at unit speed: then every
        read falls on a sample (fraction 0) and readOne reduces to the plain loop below.
    */
    bool isUnitStep (const double* positions, int count) noexcept
    {
        const auto first = positions[0];

        if (! (first >= 0.0 && first == std::floor (first) && first < 2147483647.0))
            return false;

        bool consecutive = true;

        for (int j = 1; j < count; ++j)
            consecutive &= positions[j] == first + (double) j;

        return consecutive;
    }

    /** readOne at `count` whole positions from `first`, where no read wraps and none is in
        the seam fade: the same operations, with the fraction, the fade and the gate their
        constants (x * 1 is x; a1 * 0 stays, for its sign). Falls back to readOne otherwise.
    */
    void readUnitSteps (const LaneDsp::ReadSource& source, int first, int count, float* out) noexcept
    {
        const auto last = (double) (first + count - 1);
        const auto clear = first + count < source.length && (double) first >= source.seam
                        && source.length - last >= source.seam;

        if (! clear)
        {
            for (int j = 0; j < count; ++j)
                LaneDsp::readOne (source, (double) (first + j), 1.0f).store (out + 2 * j);

            return;
        }

        const auto* const left = source.left + first;
        const auto* const right = source.right + first;

        for (int j = 0; j < count; ++j)
        {
            out[2 * j] = (left[j] + left[j + 1] * 0.0f) * source.drive;
            out[2 * j + 1] = (right[j] + right[j + 1] * 0.0f) * source.drive;
        }
    }

    template <Head head, bool overdub>
    void playLane (LoopEngine::Lane& t, const LoopEngine::Knobs& k, const RunContext& c, int n) noexcept
    {
        const auto sampleRate = c.sampleRate;
        const auto length = t.state.length;
        const auto gainTarget = t.state.playing ? k.level : 0.0f;
        const auto speedTarget = LaneDsp::targetSpeed (k.rate, k.mode);
        const auto seam = LaneDsp::seamLength (length, sampleRate);
        const auto driftStep = LaneDsp::driftStep (sampleRate);
        const auto slice = head == Head::stutter ? LaneDsp::stutterSlice (k.motion, sampleRate) : 1.0;

        const LaneDsp::Saturator dirt { k.dirt };
        const auto echoSize = (int) t.memory.echoL.size();
        const auto echoDelay = LaneDsp::echoDelay (k.motion, sampleRate, echoSize);
        const auto balance = LaneDsp::panBalance (k.pan);
        const auto toneCoeff = Pair::both (t.state.toneCoeff);
        const auto echoAmount = Pair::both (k.echo);

        auto* const audioL = t.memory.audioL.get();
        auto* const audioR = t.memory.audioR.get();
        auto passSaved = t.state.passSaved;
        auto write = t.state.head;
        const WriteHead::Target target { audioL, audioR, t.state.passL, t.state.passR, length };
        const auto feedback = LaneDsp::overdubFeedback (k.feedback);
        auto* const echoL = t.memory.echoL.data();
        auto* const echoR = t.memory.echoR.data();

        auto gain = t.state.gain;
        auto speed = t.state.speed;
        auto readPos = t.state.readPos;
        auto writePos = t.state.writePos;
        auto echoWrite = t.state.echoWrite;
        auto echoFill = t.state.echoFill;
        auto driftPhase = t.state.driftPhase;
        auto stutterStart = t.state.stutterStart;
        auto stutterCount = t.state.stutterCount;
        auto entering = t.state.lastMode != MorphMode::stutter;
        auto phase = 0.0;
        auto phaseKnown = false;
        const auto gateRamp = std::min (0.1 * slice, 128.0);
        auto low = Pair::of (t.state.lowL, t.state.lowR);

        // Each stretch of samples goes through these passes: the heads and the read; the
        // saturator's tanh over the stretch; the tone and the echo tap; the echo's tanh over
        // the stretch; the level and pan. The heads and the tone carry state from sample to
        // sample, each a short chain that would leave the processor waiting, so the tone of
        // one stretch runs inside the heads loop of the next. The echo reads nothing its own
        // stretch writes, since a stretch is never longer than the delay.
        constexpr int maxStretch = 64;
        const auto stretch = std::min (maxStretch, echoDelay);

        /** A stretch between its passes. */
        struct Stretch
        {
            int from = 0, count = 0;
            bool settled = false;   // the glides stood still: one gain for the stretch
            float gain = 0.0f;
            std::array<float, 2 * maxStretch> saturated, taps;   // both channels, interleaved
            std::array<float, maxStretch> gains;
        };

        std::array<Stretch, 2> stretches;
        std::array<float, 2 * maxStretch> wet, fed;
        std::array<float, maxStretch> gates;
        std::array<double, maxStretch> positions;

        const LaneDsp::ReadSource source { audioL, audioR, length, seam, dirt.drive };

        const auto toneAt = [&] (const Stretch& s, int j)
        {
            low = low + toneCoeff * (Pair::load (s.saturated.data() + 2 * j) - low);
            (low + echoAmount * Pair::load (s.taps.data() + 2 * j)).store (wet.data() + 2 * j);
        };

        // The echo taps of a stretch: consecutive in the line (but for its wrap), and silent
        // until the line holds a whole delay of this loop.
        const auto gatherTaps = [&] (Stretch& s)
        {
            const auto firstTap = LaneDsp::wrapIndex (echoWrite, echoSize - echoDelay, echoSize);
            const auto firstOpen = std::clamp (echoDelay + 1 - echoFill, 0, s.count);
            const auto tapsBeforeWrap = std::min (s.count, echoSize - firstTap);
            std::fill (s.taps.begin(), s.taps.begin() + 2 * firstOpen, 0.0f);

            for (int j = firstOpen; j < s.count; ++j)
            {
                const auto index = j < tapsBeforeWrap ? firstTap + j : firstTap + j - echoSize;
                s.taps[(size_t) (2 * j)] = echoL[index];
                s.taps[(size_t) (2 * j + 1)] = echoR[index];
            }
        };

        // After its tone: the echo line takes tanh of the wet signal; the lane's output is
        // the wet signal at its level and pan.
        const auto finish = [&] (const Stretch& s)
        {
            LaneDsp::fastTanh (wet.data(), fed.data(), 2 * s.count);
            const auto writesBeforeWrap = std::min (s.count, echoSize - echoWrite);

            for (int j = 0; j < writesBeforeWrap; ++j)
            {
                echoL[echoWrite + j] = fed[(size_t) (2 * j)];
                echoR[echoWrite + j] = fed[(size_t) (2 * j + 1)];
            }

            for (int j = writesBeforeWrap; j < s.count; ++j)
            {
                echoL[echoWrite + j - echoSize] = fed[(size_t) (2 * j)];
                echoR[echoWrite + j - echoSize] = fed[(size_t) (2 * j + 1)];
            }

            echoWrite = s.count < echoSize - echoWrite ? echoWrite + s.count : echoWrite + s.count - echoSize;
            echoFill = std::min (echoFill + s.count, echoSize);

            auto* const outL = c.outL + s.from;
            auto* const outR = c.outR + s.from;

            if (s.settled)
            {
                for (int j = 0; j < s.count; ++j)
                {
                    outL[j] = balance[0] * wet[(size_t) (2 * j)] * s.gain;
                    outR[j] = balance[1] * wet[(size_t) (2 * j + 1)] * s.gain;
                }
            }
            else
            {
                for (int j = 0; j < s.count; ++j)
                {
                    outL[j] = balance[0] * wet[(size_t) (2 * j)] * s.gains[(size_t) j];
                    outR[j] = balance[1] * wet[(size_t) (2 * j + 1)] * s.gains[(size_t) j];
                }
            }
        };

        const Stretch* previous = nullptr;

        for (int from = 0, which = 0; from < n; from += stretch, which ^= 1)
        {
            auto& current = stretches[(size_t) which];
            current.from = from;
            current.count = std::min (stretch, n - from);

            // A glide that a step no longer moves stays where it is.
            current.settled = LaneDsp::glide (gain, gainTarget, c.glideCoeff) == gain
                           && LaneDsp::glide (speed, speedTarget, c.glideCoeff) == speed;
            current.gain = gain;

            const auto toneSteps = previous != nullptr ? previous->count : 0;

            for (int j = 0; j < current.count; ++j)
            {
                // The write head writes before the read: the read may take what it just
                // wrote. The first time an overdub is at a position in this pass, the undo
                // layer keeps what was there.
                if constexpr (overdub)
                    write.step (target, passSaved, feedback, c.inL[from + j], c.inR[from + j]);

                if (! current.settled)
                {
                    gain = LaneDsp::glide (gain, gainTarget, c.glideCoeff);
                    speed = LaneDsp::glide (speed, speedTarget, c.glideCoeff);
                    current.gains[(size_t) j] = gain;
                }

                auto position = readPos;
                auto speedFactor = 1.0;
                auto gate = 1.0f;

                if constexpr (head == Head::drift)
                    speedFactor = LaneDsp::driftFactor (k.motion, driftPhase);

                if constexpr (head == Head::stutter)
                {
                    // stutterPosition and stutterGate, with the gate's slice phase kept for
                    // the next position, which takes the phase of the same count.
                    if (entering || stutterCount >= 4.0 * slice)
                    {
                        stutterStart = readPos;
                        stutterCount = 0.0;
                        phase = LaneDsp::slicePhase (stutterCount, slice);
                    }
                    else if (! phaseKnown)
                    {
                        phase = LaneDsp::slicePhase (stutterCount, slice);
                    }

                    position = LaneDsp::wrapPosition (stutterStart + phase, length);
                    stutterCount += 1.0;
                    phase = LaneDsp::slicePhase (stutterCount, slice);
                    phaseKnown = true;
                    gate = (float) std::clamp (std::min (slice - phase, phase) / gateRamp, 0.0, 1.0);
                    entering = false;
                }

                // Without an overdub nothing this stretch writes is read, so the heads run
                // ahead and the reads follow in a loop of their own.
                if constexpr (overdub)
                {
                    LaneDsp::readOne (source, position, gate).store (current.saturated.data() + 2 * j);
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

                if (j < toneSteps)
                    toneAt (*previous, j);
            }

            if (previous != nullptr)
            {
                for (int j = current.count; j < toneSteps; ++j)
                    toneAt (*previous, j);

                finish (*previous);
            }

            if constexpr (! overdub)
            {
                if (head == Head::steady && isUnitStep (positions.data(), current.count))
                    readUnitSteps (source, (int) positions[0], current.count, current.saturated.data());
                else
                    for (int j = 0; j < current.count; ++j)
                        LaneDsp::readOne (source, positions[(size_t) j], gates[(size_t) j]).store (current.saturated.data() + 2 * j);
            }

            const auto values = 2 * current.count;
            LaneDsp::fastTanh (current.saturated.data(), current.saturated.data(), values);

            for (int i = 0; i < values; ++i)
                current.saturated[(size_t) i] /= dirt.norm;

            gatherTaps (current);
            previous = &current;
        }

        if (previous != nullptr)
        {
            for (int j = 0; j < previous->count; ++j)
                toneAt (*previous, j);

            finish (*previous);
        }

        t.state.gain = gain;
        t.state.speed = speed;
        t.state.readPos = readPos;
        t.state.writePos = writePos;
        t.state.echoWrite = echoWrite;
        t.state.echoFill = echoFill;
        t.state.driftPhase = driftPhase;
        t.state.stutterStart = stutterStart;
        t.state.stutterCount = stutterCount;
        t.state.lowL = low.first();
        t.state.lowR = low.second();
        t.state.lastMode = k.mode;
        t.state.passSaved = passSaved;
        t.state.head = write;

        if (overdub)
            t.state.overviewStale = true;
    }

    /** `writes` false: the run's input is a first pass's, which recordRun took. */
    template <Head head>
    void playLane (LoopEngine::Lane& t, const LoopEngine::Knobs& k, const RunContext& c, int n, bool writes) noexcept
    {
        if (writes && t.state.head.isActive())
            playLane<head, true> (t, k, c, n);
        else
            playLane<head, false> (t, k, c, n);
    }
}

//==============================================================================
void LoopEngine::process (const float* inputL, const float* inputR, int numSamples,
                          const std::array<Knobs, numLanes>& knobs, const LaneOutputs& out) noexcept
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
    const auto anyArmed = std::any_of (lanes.begin(), lanes.end(), [] (const Lane& t) { return t.state.armed != LaneOp::none; });

    if (anyArmed && sync.samplesToBoundary() > 0)
        n = std::min (n, sync.samplesToBoundary());

    for (const auto& t : lanes)
        if (t.state.recording)
            n = std::min (n, std::max (1, capacity - t.state.recordPos));

    // A pass's tail ends on a run's last sample, where its layer ends as the reference's does.
    for (const auto& t : lanes)
        if (! t.state.recording && t.state.head.isClosing())
            n = std::min (n, std::max (1, t.state.head.samplesToEnd()));

    return n;
}

void LoopEngine::renderRun (int lane, const Knobs& k, const float* inL, const float* inR, int n,
                            float* outL, float* outR) noexcept
{
    auto& t = lanes[(size_t) lane];
    const auto audible = [&] { return t.state.length >= 1 && lane != cloneTarget; };

    if (t.state.recording && audible())
    {
        // Not reached by the pedals (a lane records only when empty), but kept exact.
        for (int j = 0; j < n; ++j)
        {
            recordRun (t, inL + j, inR + j, 1);
            playRun (t, k, inL + j, inR + j, 1, outL + j, outR + j, false);
        }

        return;
    }

    if (t.state.recording)
    {
        recordRun (t, inL, inR, n);
        std::fill (outL, outL + n, 0.0f);
        std::fill (outR, outR + n, 0.0f);

        // A pass that filled the lane closed on the run's last sample, which it plays.
        if (audible())
            playRun (t, k, inL + n - 1, inR + n - 1, 1, outL + n - 1, outR + n - 1, false);

        return;
    }

    if (! audible())
    {
        std::fill (outL, outL + n, 0.0f);
        std::fill (outR, outR + n, 0.0f);
        return;
    }

    playRun (t, k, inL, inR, n, outL, outR);
    settleHead (lane);
}

void LoopEngine::recordRun (Lane& t, const float* inL, const float* inR, int n) noexcept
{
    const auto count = std::min (n, capacity - t.state.recordPos);

    // In locals: the compiler keeps nothing of the lane in registers across an atomic store.
    // The head drops what arrives before its wait is over, then writes the rest in order.
    auto* const left = t.memory.audioL.get();
    auto* const right = t.memory.audioR.get();
    const auto dropped = std::clamp (t.state.head.wait, 0, std::max (0, count));
    const auto start = t.state.head.position - dropped;

    for (int j = dropped; j < count; ++j)
    {
        SampleAccess::store (left, start + j, LaneDsp::clampSample (inL[j]));
        SampleAccess::store (right, start + j, LaneDsp::clampSample (inR[j]));
    }

    t.state.head.wait -= dropped;
    t.state.head.position += std::max (0, count - dropped);

    if (count > 0)
    {
        t.state.recordPos += count;
        t.state.overviewStale = true;
    }

    if (t.state.recordPos >= capacity)
        closeAtLimit (t);
}

void LoopEngine::playRun (Lane& t, const Knobs& k, const float* inL, const float* inR, int n,
                          float* outL, float* outR, bool writes) noexcept
{
    if (n < 1)
        return;

    if (k.tone != t.state.toneKnob)
    {
        t.state.toneKnob = k.tone;
        t.state.toneCoeff = LaneDsp::toneCoefficient (k.tone, sampleRate);
    }

    const RunContext c { sampleRate, scene ? slowCoeff : fastCoeff, inL, inR, outL, outR };

    switch (headOf (k.mode))
    {
        case Head::drift:    playLane<Head::drift> (t, k, c, n, writes); break;
        case Head::stutter:  playLane<Head::stutter> (t, k, c, n, writes); break;
        case Head::steady:
        default:             playLane<Head::steady> (t, k, c, n, writes); break;
    }
}
