// The reference rendering: one sample at a time, every stage in the order the block path
// in BlockRender.cpp must reproduce bit for bit. Tests and benchmarks compare against it;
// the processor never calls it.

#include "engine/LoopEngine.h"

#include "engine/LaneDsp.h"
#include "engine/SampleAccess.h"

#include <algorithm>
#include <cmath>

namespace
{
    /** One input sample through the head of a lane that plays: an overdub, or a pass's tail. */
    void writeSample (LoopEngine::Lane& t, float feedbackKnob, float inL, float inR) noexcept
    {
        t.state.overviewStale = true;
        const WriteHead::Target target { { t.memory.audio[0].get(), t.memory.audio[1].get() }, t.state.pass, t.state.length };
        t.state.head.step (target, t.state.passSaved, LaneDsp::overdubFeedback (feedbackKnob), inL, inR);
    }

    /** Where the head reads this sample, as the morph mode moves it. */
    struct HeadStep
    {
        double position = 0.0;
        double speedFactor = 1.0;  // drift's wobble
        float gate = 1.0f;         // stutter's ramps
    };

    HeadStep morphHead (LoopEngine::Lane& t, const LoopEngine::Knobs& k, double sampleRate) noexcept
    {
        HeadStep step { t.state.readPos };

        if (k.mode == MorphMode::drift)
        {
            step.speedFactor = LaneDsp::driftFactor (k.motion, t.state.driftPhase);
        }
        else if (k.mode == MorphMode::stutter)
        {
            const auto slice = LaneDsp::stutterSlice (k.motion, sampleRate);
            step.position = LaneDsp::stutterPosition (t.state.stutterStart, t.state.stutterCount, t.state.readPos, slice,
                                                      t.state.lastMode != MorphMode::stutter, t.state.length);
            step.gate = LaneDsp::stutterGate (t.state.stutterCount, slice);
        }

        t.state.lastMode = k.mode;
        return step;
    }

    /** Works out the tone filter's coefficient again only when its knob has moved. */
    void followToneKnob (LoopEngine::Lane& t, float tone, double sampleRate) noexcept
    {
        if (tone != t.state.toneKnob)
        {
            t.state.toneKnob = tone;
            t.state.toneCoeff = LaneDsp::toneCoefficient (tone, sampleRate);
        }
    }

    /** One sample of both channels through read, seam fade, stutter gate, saturator, tone,
        echo, level and pan; updates the filter state and the echo lines.
    */
    std::array<float, 2> runChain (LoopEngine::Lane& t, const LoopEngine::Knobs& k, const HeadStep& head,
                                   double sampleRate) noexcept
    {
        const LaneDsp::ReadPoint point { head.position, t.state.length };
        const auto fade = LaneDsp::seamFade (head.position, t.state.length, sampleRate);
        const LaneDsp::Saturator dirt { k.dirt };
        const LaneDsp::EchoTap echo { k.motion, sampleRate, (int) t.memory.echoL.size(), t.state.echoWrite, t.state.echoFill };
        const auto balance = LaneDsp::panBalance (k.pan);

        const auto toneCoeff = t.state.toneCoeff;
        const auto echoAmount = k.echo;
        const auto gain = t.state.gain;
        const std::array<const ChunkedChannel*, 2> audio { t.memory.audio[0].get(), t.memory.audio[1].get() };
        const std::array<float*, 2> echoLine { t.memory.echoL.data(), t.memory.echoR.data() };
        std::array<float, 2> low { t.state.lowL, t.state.lowR };
        std::array<float, 2> tape {}, tap {}, fed {}, out {};

        // Both channels are read before anything is written, so that the two chains of
        // read, dirt, tone and echo can run side by side instead of waiting on each other.
        for (size_t ch = 0; ch < 2; ++ch)
        {
            tape[ch] = point.read (*audio[ch]) * fade * head.gate;
            tap[ch] = echo.read (echoLine[ch]);
        }

        for (size_t ch = 0; ch < 2; ++ch)
        {
            const auto y = LaneDsp::lowPass (low[ch], dirt.process (tape[ch]), toneCoeff) + echoAmount * tap[ch];
            fed[ch] = LaneDsp::fastTanh (y);
            out[ch] = balance[ch] * y * gain;
        }

        for (size_t ch = 0; ch < 2; ++ch)
            echoLine[ch][t.state.echoWrite] = fed[ch];

        t.state.lowL = low[0];
        t.state.lowR = low[1];
        return out;
    }

    /** Moves the read, write and echo heads and the drift phase on by one sample. */
    void advanceHeads (LoopEngine::Lane& t, double speedFactor, double sampleRate) noexcept
    {
        const auto K = (int) t.memory.echoL.size();
        t.state.echoWrite = LaneDsp::wrapIndex (t.state.echoWrite, 1, K);
        t.state.echoFill = std::min (t.state.echoFill + 1, K);
        t.state.readPos = LaneDsp::wrapPosition (t.state.readPos + t.state.speed * speedFactor, t.state.length);
        t.state.writePos = LaneDsp::wrapIndex (t.state.writePos, 1, t.state.length);
        t.state.driftPhase = LaneDsp::advanceDrift (t.state.driftPhase, sampleRate);
    }
}

//==============================================================================
LoopEngine::Frame LoopEngine::processReferenceSample (std::array<float, 2> input, const std::array<Knobs, numLanes>& knobs) noexcept
{
    Frame frame;

    if (sync.isBoundary())
        runArmed();

    prepareMemory();
    const auto inL = std::isfinite (input[0]) ? input[0] : 0.0f;
    const auto inR = std::isfinite (input[1]) ? input[1] : 0.0f;

    for (int lane = 0; lane < numLanes; ++lane)
        renderLane (lane, knobs[(size_t) lane], inL, inR, frame);

    sync.advance();
    ++samplesRun;
    return frame;
}

void LoopEngine::renderLane (int lane, const Knobs& k, float inL, float inR, Frame& frame) noexcept
{
    auto& t = lanes[(size_t) lane];

    // A lane's head writes before its loop is read: the read may take what it just wrote.
    if (t.state.recording)
    {
        recordSample (t, inL, inR);
    }
    else if (t.state.head.isActive())
    {
        writeSample (t, k.feedback, inL, inR);
        settleHead (lane);
    }

    if (t.state.length < 1 || lane == cloneTarget)
        return;

    const auto out = playSample (t, k, inL, inR);

    frame.lanes[(size_t) lane] = out;
    frame.mix[0] += out[0];
    frame.mix[1] += out[1];
}

void LoopEngine::recordSample (Lane& t, float inL, float inR) noexcept
{
    if (t.state.recordPos < capacity)
    {
        t.state.overviewStale = true;
        auto& head = t.state.head;

        if (head.wait > 0)
        {
            --head.wait;
        }
        else
        {
            t.memory.audio[0]->store (head.position, LaneDsp::clampSample (inL));
            t.memory.audio[1]->store (head.position, LaneDsp::clampSample (inR));
            ++head.position;
        }

        ++t.state.recordPos;
    }

    if (t.state.recordPos >= capacity)
        closeAtLimit (t);
}

/** One sample of a lane that holds a loop, the lane's output. */
std::array<float, 2> LoopEngine::playSample (Lane& t, const Knobs& k, float, float) noexcept
{
    const auto glideCoeff = scene ? slowCoeff : fastCoeff;
    t.state.gain = LaneDsp::glide (t.state.gain, t.state.playing ? k.level : 0.0f, glideCoeff);
    t.state.speed = LaneDsp::glide (t.state.speed, LaneDsp::targetSpeed (k.rate, k.mode), glideCoeff);

    const auto head = morphHead (t, k, sampleRate);
    followToneKnob (t, k.tone, sampleRate);
    const auto out = runChain (t, k, head, sampleRate);
    advanceHeads (t, head.speedFactor, sampleRate);
    return out;
}
