#include "AudioImport.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/LaneDsp.h"

namespace
{
    using AudioImport::Problem;

    /** Frames read from the file, and samples converted, between two looks at shouldStop. */
    constexpr int piece = 1 << 16;

    /** Rates no recorder writes are taken for a broken header. */
    constexpr double lowestRate = 1000.0;
    constexpr double highestRate = 768000.0;

    bool stopRequested (const AudioImport::ShouldStop& shouldStop)
    {
        return shouldStop != nullptr && shouldStop();
    }

    AudioImport::Outcome refused (AudioImport::Outcome outcome, Problem problem)
    {
        outcome.problem = problem;
        outcome.clip = {};
        return outcome;
    }

    /** JUCE's WAV and AIFF readers take the length a header declares and read silence past
        the file's end without a word: a copy cut off, or a recording its program never
        closed, would load with a silent tail. Both readers seek to a frame and read it in
        place, so the stream's positions after reading the first and the last frame are a
        whole loop of frames apart unless the file ends early.
    */
    bool endsEarly (juce::AudioFormatReader& reader)
    {
        auto* const input = reader.input;
        const auto bytesPerFrame = (juce::int64) (reader.numChannels * reader.bitsPerSample / 8);

        if (input == nullptr || input->getTotalLength() < 0 || bytesPerFrame < 1)
            return false;

        int sample = 0;
        int* const probe[] { &sample };

        reader.read (probe, 1, 0, 1, false);
        const auto afterFirst = input->getPosition();

        reader.read (probe, 1, reader.lengthInSamples - 1, 1, false);
        const auto afterLast = input->getPosition();

        return afterLast - afterFirst < (reader.lengthInSamples - 1) * bytesPerFrame;
    }

    /** Reads the first one or two channels of `frames` frames; false when the reader fails. */
    bool readChannels (juce::AudioFormatReader& reader, std::vector<float>& left, std::vector<float>& right,
                       juce::int64 frames, const AudioImport::ShouldStop& shouldStop)
    {
        const auto channels = std::min (2, (int) reader.numChannels);
        left.assign ((size_t) frames, 0.0f);
        right.assign (channels > 1 ? (size_t) frames : 0, 0.0f);

        for (juce::int64 start = 0; start < frames; start += piece)
        {
            if (stopRequested (shouldStop))
                return true;

            const auto n = (int) std::min ((juce::int64) piece, frames - start);
            float* const destinations[] { left.data() + start, channels > 1 ? right.data() + start : nullptr };

            if (! reader.read (destinations, channels, start, n))
                return false;
        }

        if (channels == 1)
            right = left;

        return true;
    }

    /** What a lane can store of a sample: silence for what is not finite, else clamped. */
    float storable (float x) noexcept
    {
        return std::isfinite (x) ? LaneDsp::clampSample (x) : 0.0f;
    }

    /** The band below the new rate's Nyquist frequency, before the rate goes down: a
        Blackman-windowed sinc (about 74 dB down from that frequency on), its passband
        85 % of the new band. Linear phase, applied centred, so nothing moves in time.
    */
    std::vector<float> lowPass (const std::vector<float>& x, double ratio, const AudioImport::ShouldStop& shouldStop)
    {
        const auto stopEdge = 0.5 / ratio;
        const auto passEdge = 0.85 * stopEdge;
        const auto cutoff = 0.5 * (stopEdge + passEdge);
        const auto half = (int) std::ceil (2.75 / (stopEdge - passEdge));

        std::vector<float> taps ((size_t) (2 * half + 1));
        double sum = 0.0;

        for (int k = -half; k <= half; ++k)
        {
            const auto pi = juce::MathConstants<double>::pi;
            const auto sinc = k == 0 ? 2.0 * cutoff : std::sin (2.0 * pi * cutoff * k) / (pi * k);
            const auto window = 0.42 + 0.5 * std::cos (pi * k / half) + 0.08 * std::cos (2.0 * pi * k / half);
            taps[(size_t) (k + half)] = (float) (sinc * window);
            sum += sinc * window;
        }

        for (auto& tap : taps)
            tap = (float) (tap / sum);

        const auto n = (int) x.size();
        std::vector<float> y (x.size(), 0.0f);

        for (int i = 0; i < n; ++i)
        {
            if (i % piece == 0 && stopRequested (shouldStop))
                return y;

            // The taps are symmetric: tap j - i + half weighs x[j] for y[i].
            const auto first = std::max (0, i - half), last = std::min (n - 1, i + half);
            const auto* const t = taps.data() + (first - i + half);
            float acc = 0.0f;

            for (int j = first; j <= last; ++j)
                acc += x[(size_t) j] * t[j - first];

            y[(size_t) i] = acc;
        }

        return y;
    }

    /** JUCE's windowed sinc answers a steady input at 99 % of it; the conversion divides
        that out so that a file keeps its level.
    */
    float sincGain()
    {
        static const float gain = []
        {
            juce::WindowedSincInterpolator sinc;
            std::array<float, 512> ones, out;
            ones.fill (1.0f);
            sinc.process (0.75, ones.data(), out.data(), 400);
            return out[399];
        }();

        return gain;
    }
}

//==============================================================================
std::vector<float> AudioImport::convert (const std::vector<float>& source, double ratio, int frames, const ShouldStop& shouldStop)
{
    std::vector<float> out ((size_t) std::max (0, frames), 0.0f);

    if (ratio == 1.0)
    {
        std::copy_n (source.begin(), std::min (source.size(), out.size()), out.begin());
        return out;
    }

    auto input = ratio > 1.0 ? lowPass (source, ratio, shouldStop) : source;

    // The interpolator answers `latency` input samples late: it is given that many first at
    // a ratio of one, and what it answers meanwhile is dropped. Past the source's end it
    // reads silence.
    constexpr auto latency = (int) juce::WindowedSincInterpolator::getBaseLatency();
    const auto needed = (size_t) std::ceil ((double) frames * ratio) + (size_t) latency + 2;
    input.resize (std::max (input.size(), needed), 0.0f);

    juce::WindowedSincInterpolator sinc;
    std::array<float, (size_t) latency> dropped {};
    const auto* next = input.data() + sinc.process (1.0, input.data(), dropped.data(), latency);

    for (int start = 0; start < frames; start += piece)
    {
        if (stopRequested (shouldStop))
            return out;

        const auto n = std::min (piece, frames - start);
        next += sinc.process (ratio, next, out.data() + start, n);
    }

    juce::FloatVectorOperations::multiply (out.data(), 1.0f / sincGain(), frames);
    return out;
}

AudioImport::Outcome AudioImport::read (const juce::File& file, double rate, int capacity, const ShouldStop& shouldStop)
{
    Outcome outcome;
    outcome.fileName = file.getFileName();
    outcome.rate = rate;

    if (! (rate > 0.0) || capacity < 1)
        return refused (std::move (outcome), Problem::noEngine);

    auto stream = file.existsAsFile() ? file.createInputStream() : nullptr;

    if (stream == nullptr)
        return refused (std::move (outcome), Problem::unreadable);

    // Every format is tried whatever the file's name says: a WAV named .aif still loads.
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (stream)));

    if (reader == nullptr || reader->numChannels < 1 || reader->bitsPerSample < 1
        || ! (reader->sampleRate >= lowestRate && reader->sampleRate <= highestRate))
        return refused (std::move (outcome), Problem::notAudio);

    if (reader->lengthInSamples < 1)
        return refused (std::move (outcome), Problem::empty);

    if (endsEarly (*reader))
        return refused (std::move (outcome), Problem::truncated);

    outcome.fileRate = reader->sampleRate;
    outcome.fileChannels = (int) reader->numChannels;

    // The length at the new rate is rounded as the engine's own conversion rounds it.
    const auto ratio = reader->sampleRate / rate;
    const auto whole = std::llround ((double) reader->lengthInSamples / ratio);
    const auto frames = (int) std::clamp<juce::int64> (whole, 1, capacity);
    outcome.cut = whole > capacity;

    // Beyond the frames kept, only what the filter and the interpolator reach ahead for.
    const auto reach = (juce::int64) std::ceil (40.0 * std::max (ratio, 1.0)) + 128;
    const auto toRead = std::min (reader->lengthInSamples, (juce::int64) std::ceil (frames * ratio) + reach);

    std::vector<float> left, right;

    if (! readChannels (*reader, left, right, toRead, shouldStop))
        return refused (std::move (outcome), Problem::unreadable);

    // A float file may hold anything; the filters must not spread it.
    for (auto* channel : { &left, &right })
        for (auto& x : *channel)
            x = std::isfinite (x) ? x : 0.0f;

    outcome.clip.left = convert (left, ratio, frames, shouldStop);
    outcome.clip.right = convert (right, ratio, frames, shouldStop);

    if (stopRequested (shouldStop))
        return refused (std::move (outcome), Problem::stopped);

    for (auto* channel : { &outcome.clip.left, &outcome.clip.right })
        std::transform (channel->begin(), channel->end(), channel->begin(), storable);

    outcome.frames = frames;
    outcome.clip.playing = true;
    outcome.clip.cloneOf = -1;
    return outcome;
}

//==============================================================================
AudioImport::Importer::Importer()
    : juce::Thread ("TORVEL audio import")
{
}

AudioImport::Importer::~Importer()
{
    // The read polls threadShouldExit between pieces, so this returns within one of them.
    stopThread (10000);
    cancelPendingUpdate();
}

void AudioImport::Importer::start (const juce::File& file, double rate, int capacity, Done done)
{
    {
        const juce::ScopedLock guard (lock);
        jobs.push_back ({ file, rate, capacity, std::move (done) });
    }

    ++waiting;

    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);

    notify();
}

void AudioImport::Importer::run()
{
    while (! threadShouldExit())
    {
        Job job;
        bool found = false;

        {
            const juce::ScopedLock guard (lock);

            if (! jobs.empty())
            {
                job = std::move (jobs.front());
                jobs.pop_front();
                found = true;
            }
        }

        if (! found)
        {
            wait (-1);
            continue;
        }

        auto outcome = read (job.file, job.rate, job.capacity, [this] { return threadShouldExit(); });

        {
            const juce::ScopedLock guard (lock);
            finished.push_back ({ std::move (outcome), std::move (job.done) });
        }

        // Stopped: what was finished goes with the importer, on the message thread.
        if (threadShouldExit())
            return;

        triggerAsyncUpdate();
    }
}

void AudioImport::Importer::handleAsyncUpdate()
{
    std::vector<Finished> ready;

    {
        const juce::ScopedLock guard (lock);
        ready.swap (finished);
    }

    for (auto& f : ready)
    {
        --waiting;

        if (f.done != nullptr)
            f.done (f.outcome);
    }
}
