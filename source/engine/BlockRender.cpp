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

    //==============================================================================
    // A run renders in stretches of up to maxStretch samples, each through these passes:
    // the heads and the read (stepHeads, readStretch); the saturator's tanh over the stretch
    // (saturate); the echo taps (gatherTaps); the tone and the wet sum (toneStep); the
    // echo's tanh and write (writeEcho); the level and pan (levelAndPan). The heads and the tone
    // carry state from sample to sample, each a short chain that would leave the processor
    // waiting, so the tone of one stretch runs inside the heads loop of the next. The echo
    // reads nothing its own stretch writes, since a stretch is never longer than the delay.
    //
    // The stages are forced inline so that the run's constants and moving state stay in
    // registers: passed by reference into a call, they would live in memory, reloaded after
    // every store to the audio.
    constexpr int maxStretch = 64;

    /** A lane's echo line and the run's delay in it. */
    struct EchoLine
    {
        float* left;
        float* right;
        int size;
        int delay;
    };

    /** What a run works out once, from the lane and its knobs. */
    struct RunConstants
    {
        int length;
        float glideCoeff, gainTarget, speedTarget;
        float motion;                       // drift's depth
        double driftStep;
        double slice, gateRamp;             // stutter's
        WriteHead::Target target;           // where an overdub writes
        float feedback;
        const float* inL;
        const float* inR;
        LaneDsp::ReadSource source;
        float saturatorNorm;
        Pair toneCoeff, echoAmount;
        EchoLine echo;
        std::array<float, 2> balance;
        float* outL;
        float* outR;
        int stretch;                        // the stretch's length: maxStretch, or a shorter delay
    };

    /** The lane's state that moves from sample to sample, held in locals for the run. */
    struct RunState
    {
        float gain, speed;
        double readPos;
        int writePos;
        double driftPhase;
        double stutterStart, stutterCount;
        bool enteringStutter;
        int echoWrite, echoFill;
        Pair low;                           // the tone's low-pass, both channels
        int passSaved;
        WriteHead writeHead;

        // The stutter gate's slice phase, which the next position takes when its count is the same.
        double slicePhase = 0.0;
        bool slicePhaseKnown = false;
    };

    /** A stretch between its passes, both channels interleaved. */
    struct Stretch
    {
        int from = 0, count = 0;
        bool settled = false;   // the glides stood still: one gain for the stretch
        float gain = 0.0f;
        std::array<float, 2 * maxStretch> saturated, taps;
        std::array<float, maxStretch> gains;
    };

    /** What a stretch's passes hand on to the next. */
    struct Scratch
    {
        std::array<Stretch, 2> stretches;
        std::array<float, 2 * maxStretch> wet, fed;
        std::array<float, maxStretch> gates;
        std::array<double, maxStretch> positions;
    };

    /** Where a head reads one sample, how it scales the speed, and the read's gate. */
    struct HeadRead
    {
        double position;
        double speedFactor;
        float gate;
    };

    //==============================================================================
    template <Head head>
    [[gnu::always_inline]] inline RunConstants runConstantsOf (LoopEngine::Track& lane, const LoopEngine::Knobs& knobs,
                                                               const RunContext& context) noexcept
    {
        const auto sampleRate = context.sampleRate;
        const auto slice = head == Head::stutter ? LaneDsp::stutterSlice (knobs.motion, sampleRate) : 1.0;
        const LaneDsp::Saturator saturator { knobs.dirt };
        const auto echoSize = (int) lane.echoL.size();
        const auto echoDelay = LaneDsp::echoDelay (knobs.motion, sampleRate, echoSize);
        auto* const audioL = lane.audioL.get();
        auto* const audioR = lane.audioR.get();

        return { .length = lane.length,
                 .glideCoeff = context.glideCoeff,
                 .gainTarget = lane.playing ? knobs.level : 0.0f,
                 .speedTarget = LaneDsp::targetSpeed (knobs.rate, knobs.mode),
                 .motion = knobs.motion,
                 .driftStep = LaneDsp::driftStep (sampleRate),
                 .slice = slice,
                 .gateRamp = std::min (0.1 * slice, 128.0),
                 .target = { audioL, audioR, lane.passL, lane.passR, lane.length },
                 .feedback = LaneDsp::overdubFeedback (knobs.feedback),
                 .inL = context.inL,
                 .inR = context.inR,
                 .source = { audioL, audioR, lane.length, LaneDsp::seamLength (lane.length, sampleRate), saturator.drive },
                 .saturatorNorm = saturator.norm,
                 .toneCoeff = Pair::both (lane.toneCoeff),
                 .echoAmount = Pair::both (knobs.echo),
                 .echo = { lane.echoL.data(), lane.echoR.data(), echoSize, echoDelay },
                 .balance = LaneDsp::panBalance (knobs.pan),
                 .outL = context.outL,
                 .outR = context.outR,
                 .stretch = std::min (maxStretch, echoDelay) };
    }

    [[gnu::always_inline]] inline RunState runStateOf (const LoopEngine::Track& lane) noexcept
    {
        return { .gain = lane.gain,
                 .speed = lane.speed,
                 .readPos = lane.readPos,
                 .writePos = lane.writePos,
                 .driftPhase = lane.driftPhase,
                 .stutterStart = lane.stutterStart,
                 .stutterCount = lane.stutterCount,
                 .enteringStutter = lane.lastMode != MorphMode::stutter,
                 .echoWrite = lane.echoWrite,
                 .echoFill = lane.echoFill,
                 .low = Pair::of (lane.lowL, lane.lowR),
                 .passSaved = lane.passSaved,
                 .writeHead = lane.head };
    }

    /** A run's view of its lane, all the stages see of it: loadRun reads the lane's fields
        at the run's start, storeRun writes its moving state back at the end.
    */
    struct LaneRun
    {
        const RunConstants constants;
        RunState state;
    };

    template <Head head>
    [[gnu::always_inline]] inline LaneRun loadRun (LoopEngine::Track& lane, const LoopEngine::Knobs& knobs,
                                                   const RunContext& context) noexcept
    {
        return { runConstantsOf<head> (lane, knobs, context), runStateOf (lane) };
    }

    [[gnu::always_inline]] inline void storeRun (const RunState& state, MorphMode mode, bool overdub,
                                                 LoopEngine::Track& lane) noexcept
    {
        lane.gain = state.gain;
        lane.speed = state.speed;
        lane.readPos = state.readPos;
        lane.writePos = state.writePos;
        lane.echoWrite = state.echoWrite;
        lane.echoFill = state.echoFill;
        lane.driftPhase = state.driftPhase;
        lane.stutterStart = state.stutterStart;
        lane.stutterCount = state.stutterCount;
        lane.lowL = state.low.first();
        lane.lowR = state.low.second();
        lane.lastMode = mode;
        lane.passSaved = state.passSaved;
        lane.head = state.writeHead;

        if (overdub)
            lane.overviewStale = true;
    }

    //==============================================================================
    /** Sets a stretch going. A glide that a step no longer moves stays where it is: then
        the whole stretch plays at one gain.
    */
    [[gnu::always_inline]] inline void beginStretch (const RunConstants& run, const RunState& state, Stretch& stretch,
                                                     int from, int count) noexcept
    {
        stretch.from = from;
        stretch.count = count;
        stretch.settled = LaneDsp::glide (state.gain, run.gainTarget, run.glideCoeff) == state.gain
                       && LaneDsp::glide (state.speed, run.speedTarget, run.glideCoeff) == state.speed;
        stretch.gain = state.gain;
    }

    /** The overdub's write of input sample `index`, before the read: the read may take what
        it just wrote. The first time an overdub is at a position in its pass, the undo layer
        keeps what was there.
    */
    [[gnu::always_inline]] inline void overdubStep (const RunConstants& run, RunState& state, int index) noexcept
    {
        state.writeHead.step (run.target, state.passSaved, run.feedback, run.inL[index], run.inR[index]);
    }

    /** One step of the gain and speed glides; returns the new gain. */
    [[gnu::always_inline]] inline float glideStep (const RunConstants& run, RunState& state) noexcept
    {
        state.gain = LaneDsp::glide (state.gain, run.gainTarget, run.glideCoeff);
        state.speed = LaneDsp::glide (state.speed, run.speedTarget, run.glideCoeff);
        return state.gain;
    }

    /** LaneDsp's stutterPosition and stutterGate in one, with the gate's slice phase kept
        for the next position.
    */
    [[gnu::always_inline]] inline HeadRead stutterStep (const RunConstants& run, RunState& state) noexcept
    {
        if (state.enteringStutter || state.stutterCount >= 4.0 * run.slice)
        {
            state.stutterStart = state.readPos;
            state.stutterCount = 0.0;
            state.slicePhase = LaneDsp::slicePhase (state.stutterCount, run.slice);
        }
        else if (! state.slicePhaseKnown)
        {
            state.slicePhase = LaneDsp::slicePhase (state.stutterCount, run.slice);
        }

        const auto position = LaneDsp::wrapPosition (state.stutterStart + state.slicePhase, run.length);
        state.stutterCount += 1.0;
        state.slicePhase = LaneDsp::slicePhase (state.stutterCount, run.slice);
        state.slicePhaseKnown = true;
        state.enteringStutter = false;

        const auto phase = state.slicePhase;
        const auto gate = (float) std::clamp (std::min (run.slice - phase, phase) / run.gateRamp, 0.0, 1.0);
        return { position, 1.0, gate };
    }

    /** Where the head reads this sample and what scales its speed: stutter reads within
        its slice, drift wobbles the speed, the other modes read at the head.
    */
    template <Head head>
    [[gnu::always_inline]] inline HeadRead headStep (const RunConstants& run, RunState& state) noexcept
    {
        if constexpr (head == Head::stutter)
            return stutterStep (run, state);
        else if constexpr (head == Head::drift)
            return { state.readPos, LaneDsp::driftFactor (run.motion, state.driftPhase), 1.0f };
        else
            return { state.readPos, 1.0, 1.0f };
    }

    /** The read position, the loop's write position and the drift phase, one sample on. */
    [[gnu::always_inline]] inline void advanceHeads (const RunConstants& run, RunState& state, double speedFactor) noexcept
    {
        state.readPos = LaneDsp::wrapPosition (state.readPos + state.speed * speedFactor, run.length);
        state.writePos = LaneDsp::wrapIndex (state.writePos, 1, run.length);
        state.driftPhase += run.driftStep;

        if (state.driftPhase >= 1.0)
            state.driftPhase -= 1.0;
    }

    /** The tone's low-pass of saturated sample `j`, and the wet signal: it plus the echo tap. */
    [[gnu::always_inline]] inline void toneStep (const RunConstants& run, Pair& low, const Stretch& stretch, int j,
                                                 float* wet) noexcept
    {
        low = low + run.toneCoeff * (Pair::load (stretch.saturated.data() + 2 * j) - low);
        (low + run.echoAmount * Pair::load (stretch.taps.data() + 2 * j)).store (wet + 2 * j);
    }

    /** The heads over a stretch, with the tone of the stretch before it (`previous`, if any)
        in the same loop. With an overdub each sample is read at once, since the read may take
        what the overdub wrote; without one nothing is written, so the heads run ahead and the
        reads follow in a loop of their own.
    */
    template <Head head, bool overdub>
    [[gnu::always_inline]] inline void stepHeads (const RunConstants& run, RunState& state, Stretch& current,
                                                  const Stretch* previous, Scratch& scratch) noexcept
    {
        const auto toneSteps = previous != nullptr ? previous->count : 0;

        for (int j = 0; j < current.count; ++j)
        {
            if constexpr (overdub)
                overdubStep (run, state, current.from + j);

            if (! current.settled)
                current.gains[(size_t) j] = glideStep (run, state);

            const auto read = headStep<head> (run, state);

            if constexpr (overdub)
            {
                LaneDsp::readOne (run.source, read.position, read.gate).store (current.saturated.data() + 2 * j);
            }
            else
            {
                scratch.positions[(size_t) j] = read.position;
                scratch.gates[(size_t) j] = read.gate;
            }

            advanceHeads (run, state, read.speedFactor);

            if (j < toneSteps)
                toneStep (run, state.low, *previous, j, scratch.wet.data());
        }
    }

    /** The reads of a stretch the heads ran ahead of. */
    template <Head head>
    [[gnu::always_inline]] inline void readStretch (const RunConstants& run, Stretch& stretch, const Scratch& scratch) noexcept
    {
        const auto* const positions = scratch.positions.data();

        if (head == Head::steady && isUnitStep (positions, stretch.count))
        {
            readUnitSteps (run.source, (int) positions[0], stretch.count, stretch.saturated.data());
            return;
        }

        for (int j = 0; j < stretch.count; ++j)
            LaneDsp::readOne (run.source, positions[j], scratch.gates[(size_t) j]).store (stretch.saturated.data() + 2 * j);
    }

    /** The saturator over a stretch's reads, which the read already drove. */
    [[gnu::always_inline]] inline void saturate (const RunConstants& run, Stretch& stretch) noexcept
    {
        const auto values = 2 * stretch.count;
        LaneDsp::fastTanh (stretch.saturated.data(), stretch.saturated.data(), values);

        for (int i = 0; i < values; ++i)
            stretch.saturated[(size_t) i] /= run.saturatorNorm;
    }

    /** The echo taps of a stretch: consecutive in the line (but for its wrap), and silent
        until the line holds a whole delay of this loop.
    */
    [[gnu::always_inline]] inline void gatherTaps (const EchoLine& echo, const RunState& state, Stretch& stretch) noexcept
    {
        // The count in a local: read from the stretch in the loop's condition, it keeps the
        // compiler from vectorising the copy.
        const auto count = stretch.count;
        const auto firstTap = LaneDsp::wrapIndex (state.echoWrite, echo.size - echo.delay, echo.size);
        const auto firstOpen = std::clamp (echo.delay + 1 - state.echoFill, 0, count);
        const auto tapsBeforeWrap = std::min (count, echo.size - firstTap);
        auto& taps = stretch.taps;
        std::fill (taps.begin(), taps.begin() + 2 * firstOpen, 0.0f);

        for (int j = firstOpen; j < count; ++j)
        {
            const auto index = j < tapsBeforeWrap ? firstTap + j : firstTap + j - echo.size;
            taps[(size_t) (2 * j)] = echo.left[index];
            taps[(size_t) (2 * j + 1)] = echo.right[index];
        }
    }

    /** The echo line takes tanh of a stretch's wet signal. */
    [[gnu::always_inline]] inline void writeEcho (const EchoLine& echo, RunState& state, int count, Scratch& scratch) noexcept
    {
        LaneDsp::fastTanh (scratch.wet.data(), scratch.fed.data(), 2 * count);
        const auto& fed = scratch.fed;
        const auto writesBeforeWrap = std::min (count, echo.size - state.echoWrite);

        for (int j = 0; j < writesBeforeWrap; ++j)
        {
            echo.left[state.echoWrite + j] = fed[(size_t) (2 * j)];
            echo.right[state.echoWrite + j] = fed[(size_t) (2 * j + 1)];
        }

        for (int j = writesBeforeWrap; j < count; ++j)
        {
            echo.left[state.echoWrite + j - echo.size] = fed[(size_t) (2 * j)];
            echo.right[state.echoWrite + j - echo.size] = fed[(size_t) (2 * j + 1)];
        }

        const auto echoWrite = state.echoWrite;
        state.echoWrite = count < echo.size - echoWrite ? echoWrite + count : echoWrite + count - echo.size;
        state.echoFill = std::min (state.echoFill + count, echo.size);
    }

    /** The lane's output of a stretch: its wet signal at the level and pan. */
    [[gnu::always_inline]] inline void levelAndPan (const RunConstants& run, const Stretch& stretch, const float* wet) noexcept
    {
        auto* const outL = run.outL + stretch.from;
        auto* const outR = run.outR + stretch.from;
        const auto balance = run.balance;

        if (stretch.settled)
        {
            for (int j = 0; j < stretch.count; ++j)
            {
                outL[j] = balance[0] * wet[2 * j] * stretch.gain;
                outR[j] = balance[1] * wet[2 * j + 1] * stretch.gain;
            }

            return;
        }

        for (int j = 0; j < stretch.count; ++j)
        {
            outL[j] = balance[0] * wet[2 * j] * stretch.gains[(size_t) j];
            outR[j] = balance[1] * wet[2 * j + 1] * stretch.gains[(size_t) j];
        }
    }

    /** The rest of a stretch after its heads: the tone of its samples from `toned` on (those
        before ran inside the next stretch's heads), the echo write, the level and pan.
    */
    [[gnu::always_inline]] inline void finishStretch (const RunConstants& run, RunState& state, const Stretch& stretch,
                                                      int toned, Scratch& scratch) noexcept
    {
        for (int j = toned; j < stretch.count; ++j)
            toneStep (run, state.low, stretch, j, scratch.wet.data());

        writeEcho (run.echo, state, stretch.count, scratch);
        levelAndPan (run, stretch, scratch.wet.data());
    }

    //==============================================================================
    /** A run of `count` samples, in stretches that take turns in two slots: the heads of
        one stretch run while the stretch before it finishes.
    */
    template <Head head, bool overdub>
    [[gnu::always_inline]] inline void renderStretches (const RunConstants& run, RunState& state, int count) noexcept
    {
        Scratch scratch;
        const Stretch* previous = nullptr;

        for (int from = 0, which = 0; from < count; from += run.stretch, which ^= 1)
        {
            auto& current = scratch.stretches[(size_t) which];
            beginStretch (run, state, current, from, std::min (run.stretch, count - from));
            stepHeads<head, overdub> (run, state, current, previous, scratch);

            if (previous != nullptr)
                finishStretch (run, state, *previous, current.count, scratch);

            if constexpr (! overdub)
                readStretch<head> (run, current, scratch);

            saturate (run, current);
            gatherTaps (run.echo, state, current);
            previous = &current;
        }

        if (previous != nullptr)
            finishStretch (run, state, *previous, 0, scratch);
    }

    template <Head head, bool overdub>
    void playLane (LoopEngine::Track& lane, const LoopEngine::Knobs& knobs, const RunContext& context, int count) noexcept
    {
        auto run = loadRun<head> (lane, knobs, context);
        renderStretches<head, overdub> (run.constants, run.state, count);
        storeRun (run.state, knobs.mode, overdub, lane);
    }

    /** `writes` false: the run's input is a first pass's, which recordRun took. */
    template <Head head>
    void playLane (LoopEngine::Track& lane, const LoopEngine::Knobs& knobs, const RunContext& context, int count,
                   bool writes) noexcept
    {
        if (writes && lane.head.isActive())
            playLane<head, true> (lane, knobs, context, count);
        else
            playLane<head, false> (lane, knobs, context, count);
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

    // A pass's tail ends on a run's last sample, where its layer ends as the reference's does.
    for (const auto& t : tracks)
        if (! t.recording && t.head.isClosing())
            n = std::min (n, std::max (1, t.head.samplesToEnd()));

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
            playRun (t, k, inL + j, inR + j, 1, outL + j, outR + j, false);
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

void LoopEngine::recordRun (Track& t, const float* inL, const float* inR, int n) noexcept
{
    const auto count = std::min (n, capacity - t.recordPos);

    // In locals: the compiler keeps nothing of the track in registers across an atomic store.
    // The head drops what arrives before its wait is over, then writes the rest in order.
    auto* const left = t.audioL.get();
    auto* const right = t.audioR.get();
    const auto dropped = std::clamp (t.head.wait, 0, std::max (0, count));
    const auto start = t.head.position - dropped;

    for (int j = dropped; j < count; ++j)
    {
        SampleAccess::store (left, start + j, LaneDsp::clampSample (inL[j]));
        SampleAccess::store (right, start + j, LaneDsp::clampSample (inR[j]));
    }

    t.head.wait -= dropped;
    t.head.position += std::max (0, count - dropped);

    if (count > 0)
    {
        t.recordPos += count;
        t.overviewStale = true;
    }

    if (t.recordPos >= capacity)
        closeAtLimit (t);
}

void LoopEngine::playRun (Track& t, const Knobs& k, const float* inL, const float* inR, int n,
                          float* outL, float* outR, bool writes) noexcept
{
    if (n < 1)
        return;

    if (k.tone != t.toneKnob)
    {
        t.toneKnob = k.tone;
        t.toneCoeff = LaneDsp::toneCoefficient (k.tone, sampleRate);
    }

    const RunContext context { sampleRate, scene ? slowCoeff : fastCoeff, inL, inR, outL, outR };

    switch (headOf (k.mode))
    {
        case Head::drift:    playLane<Head::drift> (t, k, context, n, writes); break;
        case Head::stutter:  playLane<Head::stutter> (t, k, context, n, writes); break;
        case Head::steady:
        default:             playLane<Head::steady> (t, k, context, n, writes); break;
    }
}
