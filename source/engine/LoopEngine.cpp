#include "LoopEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace
{
    constexpr double twoPi = 6.283185307179586;
    constexpr float sampleLimit = 4.0f;

    // Lane audio is written by the audio thread while snapshot() may read it from
    // another thread; relaxed atomic access on both sides keeps that race-free and
    // compiles to plain moves.
    inline void storeSample (float* buffer, int index, float value) noexcept
    {
        std::atomic_ref<float> (buffer[index]).store (value, std::memory_order_relaxed);
    }

    inline float loadSample (float* buffer, int index) noexcept
    {
        return std::atomic_ref<float> (buffer[index]).load (std::memory_order_relaxed);
    }

    inline float clampSample (float x) noexcept
    {
        return std::clamp (x, -sampleLimit, sampleLimit);
    }

    /** Wraps a read position into 0 .. length. */
    inline double wrapPosition (double t, int length) noexcept
    {
        const auto L = (double) length;

        // Heads move a few samples per call, so nearly every call takes the one-step
        // branch, which gives exactly what fmod gives (t - L is exact for L <= t < 2L).
        auto p = t;

        if (p >= L)
            p = p < 2.0 * L ? p - L : std::fmod (p, L);
        else if (p <= -L)
            p = std::fmod (p, L);

        if (p < 0.0)
            p += L;

        if (p >= L)
            p = 0.0;

        return p;
    }

    /** (index + step) mod size, for 0 <= index < size and 0 < step <= size. */
    inline int wrapIndex (int index, int step, int size) noexcept
    {
        const auto next = index + step;
        return next >= size ? next - size : next;
    }

    /** fmod (count, slice) for a whole count from 0 to 5 × slice, without fmod's cost.
        Exact for the first three repeats of a slice; in the fourth it can differ from
        fmod in the last bit of the position (about 1e-12 of a sample).
    */
    inline double slicePhase (double count, double slice) noexcept
    {
        auto q = count - (double) (int) (count / slice) * slice;

        if (q < 0.0)
            q += slice;
        else if (q >= slice)
            q -= slice;

        return q;
    }

    // 2^(j / 16) for j = 0 .. 15, the coarse steps of fastTanh's exponential.
    const auto exp2Sixteenths = []
    {
        std::array<double, 16> table {};

        for (size_t j = 0; j < table.size(); ++j)
            table[j] = std::exp2 ((double) j / 16.0);

        return table;
    }();

    /** LoopEngine::fastTanh, here so that renderLane can inline it. */
    inline float approximateTanh (float x) noexcept
    {
        // tanh |x| = m / (m + 2) with m = e^(2|x|) - 1, worked in double precision. The
        // exponent 32 |x| / ln 2 is rounded to whole sixteenths k: 2^(k / 16) comes from
        // the table and the exponent bits, the rest g (|g| <= ln 2 / 32) from a short
        // series for e^g - 1. Near zero m is the series alone, so small inputs keep
        // their full relative precision.
        constexpr double ln2 = 0.6931471805599453;
        constexpr double saturation = 9.5;                    // tanhf is exactly 1 from 9.011 on
        constexpr double roundingShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number

        const auto ax = std::min (std::abs ((double) x), saturation);
        const auto y = ax * (32.0 / ln2);
        const auto shifted = y + roundingShift;
        const auto k = std::bit_cast<std::int64_t> (shifted);   // the low bits hold round (y)
        const auto g = (y - (shifted - roundingShift)) * (ln2 / 16.0);
        const auto expm1g = g * (1.0 + g * (1.0 / 2.0 + g * (1.0 / 6.0 + g * (1.0 / 24.0))));

        const auto stepBits = std::bit_cast<std::int64_t> (exp2Sixteenths[(size_t) (k & 15)]);
        const auto scale = std::bit_cast<double> (stepBits + ((k >> 4) << 52));   // 2^(round (y) / 16)
        const auto m = scale * expm1g + (scale - 1.0);

        return std::copysign ((float) (m / (m + 2.0)), x);
    }

    inline double modeSpeedFactor (MorphMode mode) noexcept
    {
        switch (mode)
        {
            case MorphMode::reverse:      return -1.0;
            case MorphMode::halfSpeed:    return 0.5;
            case MorphMode::doubleSpeed:  return 2.0;
            default:                      return 1.0;
        }
    }
}

//==============================================================================
void LoopEngine::prepare (double rate, double seconds)
{
    if (rate == sampleRate && capacity > 0)
        return;

    sampleRate = rate;
    publishedRate.store (rate);
    capacity = std::max (128, (int) std::ceil (seconds * rate));

    fastCoeff = (float) (1.0 - std::exp (-1.0 / (rate * 0.008)));
    slowCoeff = (float) (1.0 - std::exp (-1.0 / (rate * 0.08)));

    const auto echoSize = (size_t) std::ceil (rate * 0.8) + 2;

    for (auto& track : tracks)
    {
        track.audioL.reset();
        track.audioR.reset();
        track.audioL = std::make_unique<float[]> ((size_t) capacity);
        track.audioR = std::make_unique<float[]> ((size_t) capacity);
        track.echoL.assign (echoSize, 0.0f);
        track.echoR.assign (echoSize, 0.0f);
    }

    reset();
}

void LoopEngine::reset() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
        resetTrack (lane);

    sync.reset();
    cloneSource = -1;
    cloneTarget = -1;
    clonePos = 0;
    publishedSyncLength.store (0);
    selected.store (0);
    notice.store (Notice::ready);

    publish();
}

void LoopEngine::resetTrack (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];
    t.length = 0;
    t.recordPos = 0;
    t.writePos = 0;
    t.armed = LaneOp::none;
    t.cloneOf = -1;
    t.publishCount = 0;
    t.echoWrite = 0;
    t.echoFill = 0;
    t.lastMode = MorphMode::original;
    t.recording = false;
    t.overdubbing = false;
    t.playing = false;
    t.readPos = 0.0;
    t.driftPhase = 0.0;
    t.stutterStart = 0.0;
    t.stutterCount = 0.0;
    t.gain = 0.0f;
    t.speed = 1.0f;
    t.toneKnob = -1.0f;
    t.toneCoeff = 0.0f;
    t.lowL = 0.0f;
    t.lowR = 0.0f;

    status[(size_t) lane].clearOverview();
}

void LoopEngine::beginBlock (int maxCopy) noexcept
{
    if (cloneTarget < 0)
        return;

    auto& source = tracks[(size_t) cloneSource];
    auto& target = tracks[(size_t) cloneTarget];
    const auto end = std::min (source.length, clonePos + maxCopy);

    for (int i = clonePos; i < end; ++i)
        storeSample (target.audioL.get(), i, source.audioL[(size_t) i]);

    for (int i = clonePos; i < end; ++i)
        storeSample (target.audioR.get(), i, source.audioR[(size_t) i]);

    clonePos = end;

    if (end < source.length)
        return;

    target.length = source.length;
    target.readPos = source.readPos;
    target.writePos = source.writePos;
    target.playing = scene ? false : source.playing;
    target.cloneOf = cloneSource;
    target.gain = 0.0f;
    cloneSource = -1;
    cloneTarget = -1;
    notice.store (Notice::cloneReady);
    publish();
}

//==============================================================================
int LoopEngine::minimumPhrase() const noexcept
{
    return std::min (capacity, (int) (0.025 * sampleRate));
}

void LoopEngine::startLoop (Track& t) noexcept
{
    t.length = t.recordPos;
    t.readPos = 0.0;
    t.writePos = 0;
    t.playing = true;
    sync.adoptLoop (t.length);
}

void LoopEngine::closeFirstPass (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];
    t.recording = false;

    if (t.recordPos < minimumPhrase())
    {
        t.length = 0;
        notice.store (Notice::tooShort);
        return;
    }

    startLoop (t);
    publish();
}

void LoopEngine::action (Action a, bool quantise) noexcept
{
    const auto lane = selected.load();

    if (a == Action::next)
    {
        selected.store ((lane + 1) % numLanes);
        return;
    }

    if (a == Action::morph)
        return;

    if (a == Action::clone)
    {
        beginClone (lane);
        return;
    }

    if (a != Action::record && a != Action::play)
        return;

    if (lane == cloneTarget)
    {
        notice.store (Notice::working);
        return;
    }

    auto& t = tracks[(size_t) lane];
    LaneOp op = LaneOp::none;

    if (a == Action::record)
    {
        if (lane == cloneSource)
        {
            notice.store (Notice::working);
            return;
        }

        op = t.recording ? LaneOp::closePhrase : (t.length >= 1 ? LaneOp::toggleOverdub : LaneOp::startRecord);
    }
    else
    {
        if (t.length == 0 && ! t.recording)
        {
            notice.store (Notice::empty);
            return;
        }

        if (scene)
        {
            for (int i = 0; i < numLanes; ++i)
                if (i != lane && tracks[(size_t) i].armed == LaneOp::take)
                    tracks[(size_t) i].armed = LaneOp::none;

            op = LaneOp::take;
        }
        else
        {
            op = LaneOp::playMute;
        }
    }

    // A second tap on an armed lane only cancels what was waiting.
    if (t.armed != LaneOp::none)
    {
        t.armed = LaneOp::none;
        publish();
        return;
    }

    if (quantise && sync.isBetweenBoundaries())
    {
        t.armed = op;
        publish();
        return;
    }

    execute (lane, op);
}

void LoopEngine::execute (int lane, LaneOp op) noexcept
{
    auto& t = tracks[(size_t) lane];

    // A close armed for the boundary finds nothing to do when the phrase has meanwhile
    // closed itself at the limit; closing again would restart the running loop.
    if (op == LaneOp::closePhrase && ! t.recording)
    {
        t.armed = LaneOp::none;
        publish();
        return;
    }

    notice.store (Notice::ready);

    switch (op)
    {
        case LaneOp::startRecord:
            t.recording = true;
            t.recordPos = 0;
            t.playing = false;
            break;

        case LaneOp::closePhrase:
            closeFirstPass (lane);   // publishes only when the phrase is kept
            return;

        case LaneOp::toggleOverdub:
            if (lane == cloneSource)
            {
                notice.store (Notice::working);
                return;
            }

            t.overdubbing = ! t.overdubbing;

            if (t.overdubbing)
                t.playing = true;

            break;

        case LaneOp::playMute:
            if (t.recording)
            {
                closeFirstPass (lane);

                if (! t.playing)
                    t.overdubbing = false;
            }
            else
            {
                t.playing = ! t.playing;

                if (! t.playing)
                    t.overdubbing = false;
            }
            break;

        case LaneOp::take:
            if (t.length == 0)
            {
                notice.store (Notice::empty);
                return;
            }

            for (int i = 0; i < numLanes; ++i)
            {
                tracks[(size_t) i].playing = (i == lane);
                tracks[(size_t) i].overdubbing = false;
            }
            break;

        default:
            break;
    }

    publish();
}

void LoopEngine::beginClone (int src) noexcept
{
    const auto& source = tracks[(size_t) src];

    if (cloneTarget >= 0 || source.recording || source.overdubbing)
    {
        notice.store (Notice::working);
        return;
    }

    if (source.length == 0)
    {
        notice.store (Notice::empty);
        return;
    }

    int target = -1;

    for (int step = 1; step < numLanes && target < 0; ++step)
    {
        const auto candidate = (src + step) % numLanes;
        const auto& t = tracks[(size_t) candidate];

        if (t.length == 0 && ! t.recording && t.armed == LaneOp::none)
            target = candidate;
    }

    if (target < 0)
    {
        notice.store (Notice::full);
        return;
    }

    resetTrack (target);
    tracks[(size_t) target].cloneOf = src;
    tracks[(size_t) target].playing = source.playing && ! scene;

    cloneSource = src;
    cloneTarget = target;
    clonePos = 0;

    selected.store (target);
    notice.store (Notice::working);
    publish();
}

void LoopEngine::clear (int lane) noexcept
{
    if (lane < 0 || lane >= numLanes)
        return;

    if (lane == cloneSource || lane == cloneTarget)
    {
        notice.store (Notice::working);
        return;
    }

    resetTrack (lane);
    notice.store (Notice::cleared);

    const auto anyAudio = std::any_of (tracks.begin(), tracks.end(),
                                       [] (const Track& t) { return t.length > 0 || t.recording; });

    if (! anyAudio)
    {
        sync.reset();
        publishedSyncLength.store (0);
    }

    publish();
}

void LoopEngine::muteAll() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = tracks[(size_t) lane];

        if (t.recording)
            closeFirstPass (lane);

        t.overdubbing = false;
        t.playing = false;
        t.armed = LaneOp::none;
    }

    notice.store (Notice::ready);
    publish();
}

//==============================================================================
float LoopEngine::fastTanh (float x) noexcept
{
    return approximateTanh (x);
}

LoopEngine::Frame LoopEngine::process (std::array<float, 2> input, const std::array<Knobs, numLanes>& knobs) noexcept
{
    Frame frame;

    if (sync.isBoundary())
    {
        for (int lane = 0; lane < numLanes; ++lane)
        {
            auto& t = tracks[(size_t) lane];

            if (t.armed != LaneOp::none)
            {
                const auto op = t.armed;
                t.armed = LaneOp::none;
                execute (lane, op);
            }
        }
    }

    const auto inL = std::isfinite (input[0]) ? input[0] : 0.0f;
    const auto inR = std::isfinite (input[1]) ? input[1] : 0.0f;

    for (int lane = 0; lane < numLanes; ++lane)
        renderLane (lane, knobs[(size_t) lane], inL, inR, frame);

    sync.advance();
    return frame;
}

void LoopEngine::renderLane (int lane, const Knobs& k, float inL, float inR, Frame& frame) noexcept
{
    auto& t = tracks[(size_t) lane];

    if (t.recording)
    {
        if (t.recordPos < capacity)
        {
            storeSample (t.audioL.get(), t.recordPos, clampSample (inL));
            storeSample (t.audioR.get(), t.recordPos, clampSample (inR));
            ++t.recordPos;
        }

        if (t.recordPos >= capacity)
        {
            // A first pass that fills the lane closes itself, with no minimum check.
            t.recording = false;
            startLoop (t);
            publish();
            notice.store (Notice::limit);
        }
    }

    if (t.length < 1 || lane == cloneTarget)
        return;

    const auto L = t.length;
    const auto sr = sampleRate;

    if (t.overdubbing)
    {
        storeSample (t.audioL.get(), t.writePos, clampSample (t.audioL[(size_t) t.writePos] + inL));
        storeSample (t.audioR.get(), t.writePos, clampSample (t.audioR[(size_t) t.writePos] + inR));
    }

    const auto c = scene ? slowCoeff : fastCoeff;
    const auto gainTarget = t.playing ? k.level : 0.0f;
    t.gain += c * (gainTarget - t.gain);
    t.speed += c * ((float) (k.rate * modeSpeedFactor (k.mode)) - t.speed);

    double pos = t.readPos;
    double factor = 1.0;
    double slice = 0.0;

    if (k.mode == MorphMode::drift)
    {
        factor = 1.0 + 0.14 * k.motion * std::sin (twoPi * t.driftPhase);
    }
    else if (k.mode == MorphMode::stutter)
    {
        slice = std::max (sr * (0.018 + 0.32 * (1.0 - k.motion)), 32.0);

        if (t.lastMode != MorphMode::stutter || t.stutterCount >= 4.0 * slice)
        {
            t.stutterStart = t.readPos;
            t.stutterCount = 0.0;
        }

        pos = wrapPosition (t.stutterStart + slicePhase (t.stutterCount, slice), L);
        t.stutterCount += 1.0;
    }

    t.lastMode = k.mode;

    if (k.tone != t.toneKnob)
    {
        t.toneKnob = k.tone;
        const auto fc = std::min (180.0 * std::pow (85.0, (double) k.tone), 0.43 * sr);
        t.toneCoeff = (float) (1.0 - std::exp (-twoPi * fc / sr));
    }

    const auto seam = std::min (0.1 * L, 0.002 * sr);
    const auto fade = (float) std::clamp (std::min (pos, L - pos) / seam, 0.0, 1.0);
    const auto p = wrapPosition (pos, L);
    const auto i0 = (int) p;
    const auto i1 = wrapIndex (i0, 1, L);
    const auto f = (float) (p - i0);

    float gate = 1.0f;

    if (k.mode == MorphMode::stutter)
    {
        const auto q = slicePhase (t.stutterCount, slice);
        gate = (float) std::clamp (std::min (slice - q, q) / std::min (0.1 * slice, 128.0), 0.0, 1.0);
    }

    const auto drive = 1.0f + 13.0f * k.dirt;
    const auto driveNorm = std::sqrt (drive);

    const auto K = (int) t.echoL.size();
    const auto delay = std::clamp ((int) (sr * (0.08 + 0.54 * k.motion)), 1, K - 1);
    const auto r = wrapIndex (t.echoWrite, K - delay, K);
    const auto tapOpen = t.echoFill > delay;

    const auto toneCoeff = t.toneCoeff;
    const auto echoAmount = k.echo;
    const auto gain = t.gain;
    const std::array<const float*, 2> audio { t.audioL.get(), t.audioR.get() };
    const std::array<float*, 2> echoLine { t.echoL.data(), t.echoR.data() };
    const std::array<float, 2> balance { std::min (1.0f - k.pan, 1.0f), std::min (1.0f + k.pan, 1.0f) };
    std::array<float, 2> low { t.lowL, t.lowR };
    std::array<float, 2> tape {}, tap {}, fed {}, out {};

    // Both channels are read before anything is written, so that the two chains of
    // read, dirt, tone and echo can run side by side instead of waiting on each other.
    for (size_t ch = 0; ch < 2; ++ch)
    {
        tape[ch] = (audio[ch][i0] * (1.0f - f) + audio[ch][i1] * f) * fade * gate;
        tap[ch] = tapOpen ? echoLine[ch][r] : 0.0f;
    }

    for (size_t ch = 0; ch < 2; ++ch)
    {
        const auto a = approximateTanh (drive * tape[ch]) / driveNorm;
        low[ch] += toneCoeff * (a - low[ch]);
        const auto y = low[ch] + echoAmount * tap[ch];
        fed[ch] = approximateTanh (y);
        out[ch] = balance[ch] * y * gain;
    }

    for (size_t ch = 0; ch < 2; ++ch)
        echoLine[ch][t.echoWrite] = fed[ch];

    t.lowL = low[0];
    t.lowR = low[1];

    frame.lanes[(size_t) lane] = out;
    frame.mix[0] += out[0];
    frame.mix[1] += out[1];

    t.echoWrite = wrapIndex (t.echoWrite, 1, K);
    t.echoFill = std::min (t.echoFill + 1, K);
    t.readPos = wrapPosition (t.readPos + t.speed * factor, L);
    t.writePos = wrapIndex (t.writePos, 1, L);
    t.driftPhase += 0.19 / sr;

    if (t.driftPhase >= 1.0)
        t.driftPhase -= 1.0;
}

//==============================================================================
void LoopEngine::publish() noexcept
{
    publishedSyncLength.store (sync.getPeriod(), std::memory_order_relaxed);

    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = tracks[(size_t) lane];
        auto& s = status[(size_t) lane];

        const auto n = t.recording ? t.recordPos : t.length;
        s.length.store (n);

        const auto state = t.recording ? LaneState::recording
                         : t.overdubbing ? LaneState::overdubbing
                         : lane == cloneTarget ? LaneState::copying
                         : LaneState::idle;
        s.state.store (state);
        s.armed.store (t.armed);
        s.playing.store (t.playing);
        s.cloneOf.store (t.cloneOf);
        s.position.store (t.length >= 1 ? (float) (t.readPos / t.length) : 0.0f);

        // The overview costs more than all the rest, so it is redrawn every eighth time.
        if (++t.publishCount % 8 == 0)
            s.drawOverview (t.audioL.get(), n);
    }
}

//==============================================================================
LoopEngine::Snapshot LoopEngine::snapshot() const
{
    Snapshot result;
    result.sampleRate = sampleRate;
    result.syncLength = publishedSyncLength.load();

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto state = status[(size_t) lane].state.load();
        const auto cloneOf = status[(size_t) lane].cloneOf.load();

        // A clone still being copied is saved with its source's finished audio.
        const auto source = (state == LaneState::copying && cloneOf >= 0 && cloneOf < numLanes) ? cloneOf : lane;
        const auto length = status[(size_t) source].length.load (std::memory_order_acquire);
        const auto n = length < 0 ? 0 : std::min (length, capacity);

        auto& clip = result.clips[(size_t) lane];
        clip.playing = status[(size_t) lane].playing.load();
        clip.cloneOf = cloneOf;
        clip.left.resize ((size_t) n);
        clip.right.resize ((size_t) n);

        const auto& t = tracks[(size_t) source];

        for (int i = 0; i < n; ++i)
        {
            clip.left[(size_t) i] = loadSample (t.audioL.get(), i);
            clip.right[(size_t) i] = loadSample (t.audioR.get(), i);
        }
    }

    return result;
}

bool LoopEngine::importChunk (const Snapshot& snap, int& lane, int& position, int budget) noexcept
{
    const auto R = sampleRate;
    const auto S = snap.sampleRate;
    const auto C = capacity;

    while (lane <= numLanes - 1 && budget > 0)
    {
        const auto& clip = snap.clips[(size_t) lane];
        auto& t = tracks[(size_t) lane];
        const auto n = (int) clip.left.size();
        const auto d = (int) std::min ((double) C, std::round (n * R / S));
        const auto e = position;
        const auto m = std::min (e + budget, d);

        for (int j = e; j < m; ++j)
        {
            const auto h = S * j / R;
            const auto i0 = std::min (n - 1, (int) h);
            const auto i1 = std::min (i0 + 1, n - 1);
            const auto f = (float) (h - i0);

            const auto convert = [&] (const std::vector<float>& samples)
            {
                const auto v = std::fma (samples[(size_t) i0], 1.0f - f, samples[(size_t) i1] * f);
                return std::isfinite (v) ? clampSample (v) : 0.0f;
            };

            storeSample (t.audioL.get(), j, convert (clip.left));
            storeSample (t.audioR.get(), j, convert (clip.right));
        }

        position = m;

        if (e + budget >= d)
        {
            t.length = d;
            t.playing = false;
            t.cloneOf = clip.cloneOf;
            position = 0;
            ++lane;
            publish();
        }

        budget -= m - e;
    }

    if (lane <= numLanes - 1)
        return false;

    sync.restart ((int) std::min ((double) C, std::round (R * snap.syncLength / S)));

    for (int k = 0; k < numLanes; ++k)
    {
        auto& t = tracks[(size_t) k];
        t.readPos = 0.0;
        t.writePos = 0;
        t.playing = snap.clips[(size_t) k].playing;

        sync.adoptLoop (t.length);
    }

    publish();
    return true;
}
