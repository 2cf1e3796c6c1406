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

    /** Where sample j of a run starts in a buffer holding both channels, interleaved. */
    constexpr std::size_t frameAt (int j) noexcept
    {
        return 2 * (std::size_t) j;
    }

    /** How the morph mode moves the read head: the other modes only set its speed. */
    enum class Head
    {
        steady,
        drift,
        stutter
    };

    Head headOf (MorphMode mode) noexcept
    {
        return mode == MorphMode::drift ? Head::drift : mode == MorphMode::stutter ? Head::stutter
                                                                                   : Head::steady;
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
        The plain loop needs the stretch and the sample after it in one chunk; the rare
        stretch across a chunk's edge reads each pair through the tables.
    */
    void readUnitSteps (const LaneDsp::ReadSource& source, int first, int count, float* out) noexcept
    {
        const auto last = (double) (first + count - 1);
        const auto clear = first + count < source.length && (double) first >= source.seam && source.length - last >= source.seam;

        if (! clear)
        {
            for (int j = 0; j < count; ++j)
                LaneDsp::readOne (source, (double) (first + j), 1.0f).store (out + frameAt (j));

            return;
        }

        const auto spanL = source.left->span (first, first + count + 1);

        if (spanL.length < count + 1)
        {
            for (int j = 0; j < count; ++j)
            {
                const auto [l0, l1] = source.left->readNeighbours (first + j, first + j + 1);
                const auto [r0, r1] = source.right->readNeighbours (first + j, first + j + 1);
                out[frameAt (j)] = (l0 + l1 * 0.0f) * source.drive;
                out[frameAt (j) + 1] = (r0 + r1 * 0.0f) * source.drive;
            }

            return;
        }

        const auto* const left = spanL.data;
        const auto* const right = source.right->span (first, first + count + 1).data;

        for (int j = 0; j < count; ++j)
        {
            out[frameAt (j)] = (left[j] + left[j + 1] * 0.0f) * source.drive;
            out[frameAt (j) + 1] = (right[j] + right[j + 1] * 0.0f) * source.drive;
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
        float motion;  // drift's depth
        double driftStep;
        double slice, gateRamp;    // stutter's
        WriteHead::Target target;  // where an overdub writes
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
        int stretch;  // the stretch's length: maxStretch, or a shorter delay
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
        Pair low;  // the tone's low-pass, both channels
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
        bool settled = false;  // the glides stood still: one gain for the stretch
        float gain = 0.0f;
        std::array<float, frameAt (maxStretch)> saturated, taps;
        std::array<float, maxStretch> gains;
    };

    /** What a stretch's passes hand on to the next. */
    struct Scratch
    {
        std::array<Stretch, 2> stretches;
        std::array<float, frameAt (maxStretch)> wet, fed;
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
    [[gnu::always_inline]] inline RunConstants runConstantsOf (LoopEngine::Lane& lane, const LoopEngine::Knobs& knobs,
                                                               const RunContext& context) noexcept
    {
        const auto sampleRate = context.sampleRate;
        const auto slice = head == Head::stutter ? LaneDsp::stutterSlice (knobs.motion, sampleRate) : 1.0;
        const LaneDsp::Saturator saturator { knobs.dirt };
        const auto echoSize = (int) lane.memory.echoL.size();
        const auto echoDelay = LaneDsp::echoDelay (knobs.motion, sampleRate, echoSize);
        auto* const audioL = lane.memory.audio[0].get();
        auto* const audioR = lane.memory.audio[1].get();

        return { .length = lane.state.length,
                 .glideCoeff = context.glideCoeff,
                 .gainTarget = lane.state.playing ? knobs.level : 0.0f,
                 .speedTarget = LaneDsp::targetSpeed (knobs.rate, knobs.mode),
                 .motion = knobs.motion,
                 .driftStep = LaneDsp::driftStep (sampleRate),
                 .slice = slice,
                 .gateRamp = std::min (0.1 * slice, 128.0),
                 .target = { { audioL, audioR }, lane.state.pass, lane.state.length },
                 .feedback = LaneDsp::overdubFeedback (knobs.feedback),
                 .inL = context.inL,
                 .inR = context.inR,
                 .source = { audioL, audioR, lane.state.length, LaneDsp::seamLength (lane.state.length, sampleRate), saturator.drive },
                 .saturatorNorm = saturator.norm,
                 .toneCoeff = Pair::both (lane.state.toneCoeff),
                 .echoAmount = Pair::both (knobs.echo),
                 .echo = { lane.memory.echoL.data(), lane.memory.echoR.data(), echoSize, echoDelay },
                 .balance = LaneDsp::panBalance (knobs.pan),
                 .outL = context.outL,
                 .outR = context.outR,
                 .stretch = std::min (maxStretch, echoDelay) };
    }

    [[gnu::always_inline]] inline RunState runStateOf (const LoopEngine::Lane& lane) noexcept
    {
        return { .gain = lane.state.gain,
                 .speed = lane.state.speed,
                 .readPos = lane.state.readPos,
                 .writePos = lane.state.writePos,
                 .driftPhase = lane.state.driftPhase,
                 .stutterStart = lane.state.stutterStart,
                 .stutterCount = lane.state.stutterCount,
                 .enteringStutter = lane.state.lastMode != MorphMode::stutter,
                 .echoWrite = lane.state.echoWrite,
                 .echoFill = lane.state.echoFill,
                 .low = Pair::of (lane.state.lowL, lane.state.lowR),
                 .passSaved = lane.state.passSaved,
                 .writeHead = lane.state.head };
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
    [[gnu::always_inline]] inline LaneRun loadRun (LoopEngine::Lane& lane, const LoopEngine::Knobs& knobs,
                                                   const RunContext& context) noexcept
    {
        return { runConstantsOf<head> (lane, knobs, context), runStateOf (lane) };
    }

    [[gnu::always_inline]] inline void storeRun (const RunState& state, MorphMode mode, bool overdub,
                                                 LoopEngine::Lane& lane) noexcept
    {
        lane.state.gain = state.gain;
        lane.state.speed = state.speed;
        lane.state.readPos = state.readPos;
        lane.state.writePos = state.writePos;
        lane.state.echoWrite = state.echoWrite;
        lane.state.echoFill = state.echoFill;
        lane.state.driftPhase = state.driftPhase;
        lane.state.stutterStart = state.stutterStart;
        lane.state.stutterCount = state.stutterCount;
        lane.state.lowL = state.low.first();
        lane.state.lowR = state.low.second();
        lane.state.lastMode = mode;
        lane.state.passSaved = state.passSaved;
        lane.state.head = state.writeHead;

        if (overdub)
            lane.state.overviewStale = true;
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
        stretch.settled = LaneDsp::glide (state.gain, run.gainTarget, run.glideCoeff) == state.gain && LaneDsp::glide (state.speed, run.speedTarget, run.glideCoeff) == state.speed;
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
        low = low + run.toneCoeff * (Pair::load (stretch.saturated.data() + frameAt (j)) - low);
        (low + run.echoAmount * Pair::load (stretch.taps.data() + frameAt (j))).store (wet + frameAt (j));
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
                LaneDsp::readOne (run.source, read.position, read.gate).store (current.saturated.data() + frameAt (j));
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
            LaneDsp::readOne (run.source, positions[j], scratch.gates[(size_t) j]).store (stretch.saturated.data() + frameAt (j));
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
        std::fill (taps.begin(), taps.begin() + (std::ptrdiff_t) frameAt (firstOpen), 0.0f);

        for (int j = firstOpen; j < count; ++j)
        {
            const auto index = j < tapsBeforeWrap ? firstTap + j : firstTap + j - echo.size;
            taps[frameAt (j)] = echo.left[index];
            taps[frameAt (j) + 1] = echo.right[index];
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
            echo.left[state.echoWrite + j] = fed[frameAt (j)];
            echo.right[state.echoWrite + j] = fed[frameAt (j) + 1];
        }

        for (int j = writesBeforeWrap; j < count; ++j)
        {
            echo.left[state.echoWrite + j - echo.size] = fed[frameAt (j)];
            echo.right[state.echoWrite + j - echo.size] = fed[frameAt (j) + 1];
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
                outL[j] = balance[0] * wet[frameAt (j)] * stretch.gain;
                outR[j] = balance[1] * wet[frameAt (j) + 1] * stretch.gain;
            }

            return;
        }

        for (int j = 0; j < stretch.count; ++j)
        {
            outL[j] = balance[0] * wet[frameAt (j)] * stretch.gains[(size_t) j];
            outR[j] = balance[1] * wet[frameAt (j) + 1] * stretch.gains[(size_t) j];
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
    void playLane (LoopEngine::Lane& lane, const LoopEngine::Knobs& knobs, const RunContext& context, int count) noexcept
    {
        auto run = loadRun<head> (lane, knobs, context);
        renderStretches<head, overdub> (run.constants, run.state, count);
        storeRun (run.state, knobs.mode, overdub, lane);
    }

    /** `writes` false: the run's input is a first pass's, which recordRun took. */
    template <Head head>
    void playLane (LoopEngine::Lane& lane, const LoopEngine::Knobs& knobs, const RunContext& context, int count,
                   bool writes) noexcept
    {
        if (writes && lane.state.head.isActive())
            playLane<head, true> (lane, knobs, context, count);
        else
            playLane<head, false> (lane, knobs, context, count);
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

        prepareMemory();
        const auto count = runLength (numSamples - done);

        for (int j = 0; j < count; ++j)
        {
            cleanL[(size_t) j] = std::isfinite (inputL[done + j]) ? inputL[done + j] : 0.0f;
            cleanR[(size_t) j] = std::isfinite (inputR[done + j]) ? inputR[done + j] : 0.0f;
        }

        const auto periodBefore = sync.getPeriod();

        for (int lane = 0; lane < numLanes; ++lane)
            renderRun (lane, knobs[(size_t) lane], cleanL.data(), cleanR.data(), count,
                       out.lanes[(size_t) lane][0] + done, out.lanes[(size_t) lane][1] + done);

        sync.advance (count, periodBefore);

        // The reference adds the lanes that play to zero, in lane order; adding a silent
        // lane's zero changes no sum that starts from zero.
        if (out.mix[0] != nullptr && out.mix[1] != nullptr)
        {
            for (size_t ch = 0; ch < 2; ++ch)
            {
                auto* const mix = out.mix[ch] + done;
                std::fill (mix, mix + count, 0.0f);

                for (const auto& lane : out.lanes)
                    for (int j = 0; j < count; ++j)
                        mix[j] += lane[ch][done + j];
            }
        }

        done += count;
    }

    samplesRun += (std::uint64_t) std::max (0, numSamples);
}

/** The samples up to the next point where one lane can change the others: a boundary
    with something armed, or a first pass filling its lane on its last sample.
*/
int LoopEngine::runLength (int remaining) const noexcept
{
    auto count = std::min (remaining, maxRun);
    const auto anyArmed = std::any_of (lanes.begin(), lanes.end(), [] (const Lane& lane)
                                       { return lane.state.armed != LaneOp::none; });

    if (anyArmed && sync.samplesToBoundary() > 0)
        count = std::min (count, sync.samplesToBoundary());

    for (const auto& lane : lanes)
        if (lane.state.recording)
            count = std::min ({ count, std::max (1, capacity - lane.state.recordPos), chunkRoom (lane.state.recordPos) });

    // A first pass takes its next chunk, and a pass its layer's next ones, on a run's first sample.
    for (const auto& lane : lanes)
        count = std::min (count, passCheckDistance (lane));

    // A pass's tail ends on a run's last sample, where its layer ends as the reference's does.
    for (const auto& lane : lanes)
        if (! lane.state.recording && lane.state.head.isClosing())
            count = std::min (count, std::max (1, lane.state.head.samplesToEnd()));

    return count;
}

void LoopEngine::renderRun (int index, const Knobs& knobs, const float* inL, const float* inR, int count,
                            float* outL, float* outR) noexcept
{
    auto& lane = lanes[(size_t) index];
    const auto audible = [&]
    { return lane.state.length >= 1 && index != cloneTarget; };

    if (lane.state.recording && audible())
    {
        // Not reached by the pedals (a lane records only when empty), but kept exact.
        for (int j = 0; j < count; ++j)
        {
            recordRun (lane, inL + j, inR + j, 1);
            playRun (lane, knobs, inL + j, inR + j, 1, outL + j, outR + j, false);
        }

        return;
    }

    if (lane.state.recording)
    {
        recordRun (lane, inL, inR, count);
        std::fill (outL, outL + count, 0.0f);
        std::fill (outR, outR + count, 0.0f);

        // A pass that filled the lane closed on the run's last sample, which it plays.
        if (audible())
            playRun (lane, knobs, inL + count - 1, inR + count - 1, 1, outL + count - 1, outR + count - 1, false);

        return;
    }

    if (! audible())
    {
        std::fill (outL, outL + count, 0.0f);
        std::fill (outR, outR + count, 0.0f);
        return;
    }

    playRun (lane, knobs, inL, inR, count, outL, outR);
    settleHead (index);
}

void LoopEngine::recordRun (Lane& lane, const float* inL, const float* inR, int samples) noexcept
{
    const auto count = std::min (samples, capacity - lane.state.recordPos);

    // In locals: the compiler keeps nothing of the lane in registers across an atomic store.
    // The head drops what arrives before its wait is over, then writes the rest in order,
    // into chunks recordingHasRoom() took as the pass reached them.
    auto& left = *lane.memory.audio[0];
    auto& right = *lane.memory.audio[1];
    const auto dropped = std::clamp (lane.state.head.wait, 0, std::max (0, count));
    const auto start = lane.state.head.position - dropped;

    for (int j = dropped; j < count; ++j)
    {
        left.store (start + j, LaneDsp::clampSample (inL[j]));
        right.store (start + j, LaneDsp::clampSample (inR[j]));
    }

    lane.state.head.wait -= dropped;
    lane.state.head.position += std::max (0, count - dropped);

    if (count > 0)
    {
        lane.state.recordPos += count;
        lane.state.overviewStale = true;
    }

    if (lane.state.recordPos >= capacity)
        closeAtLimit (lane);
}

void LoopEngine::playRun (Lane& lane, const Knobs& knobs, const float* inL, const float* inR, int count,
                          float* outL, float* outR, bool writes) noexcept
{
    if (count < 1)
        return;

    if (knobs.tone != lane.state.toneKnob)
    {
        lane.state.toneKnob = knobs.tone;
        lane.state.toneCoeff = LaneDsp::toneCoefficient (knobs.tone, sampleRate);
    }

    const RunContext context { sampleRate, scene ? slowCoeff : fastCoeff, inL, inR, outL, outR };

    switch (headOf (knobs.mode))
    {
        case Head::drift: playLane<Head::drift> (lane, knobs, context, count, writes); break;
        case Head::stutter: playLane<Head::stutter> (lane, knobs, context, count, writes); break;
        case Head::steady:
        default: playLane<Head::steady> (lane, knobs, context, count, writes); break;
    }
}
