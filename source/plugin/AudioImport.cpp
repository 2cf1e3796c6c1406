#include "AudioImport.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <system_error>
#include <thread>

#include "AudioFileGuard.h"
#include "engine/LaneDsp.h"

namespace
{
    using AudioImport::Problem;

    /** Frames read from the file, and samples converted, between two looks at shouldStop. */
    constexpr int piece = 1 << 16;

    bool stopRequested (const AudioImport::ShouldStop& shouldStop)
    {
        return shouldStop != nullptr && shouldStop();
    }

    AudioImport::Outcome refused (AudioImport::Outcome outcome, Problem problem, const juce::String& reason = {})
    {
        outcome.problem = problem;
        outcome.reason = reason;
        outcome.clip = {};
        return outcome;
    }

    Problem problemOf (AudioFileGuard::Fault fault) noexcept
    {
        using AudioFileGuard::Fault;

        switch (fault)
        {
            case Fault::none: return Problem::none;
            case Fault::missing: return Problem::unreadable;
            case Fault::notAFile: return Problem::notAFile;
            case Fault::tooLarge: return Problem::tooLarge;
            case Fault::notAudio: return Problem::notAudio;
            case Fault::unsupported: return Problem::unsupported;
            case Fault::damaged: return Problem::damaged;
            case Fault::truncated: return Problem::truncated;
            case Fault::empty: return Problem::empty;
        }

        return Problem::notAudio;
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

        for (int tap = 0; tap <= 2 * half; ++tap)
        {
            const auto k = tap - half;
            const auto pi = juce::MathConstants<double>::pi;
            const auto sinc = k == 0 ? 2.0 * cutoff : std::sin (2.0 * pi * cutoff * k) / (pi * k);
            const auto window = 0.42 + 0.5 * std::cos (pi * k / half) + 0.08 * std::cos (2.0 * pi * k / half);
            taps[(size_t) tap] = (float) (sinc * window);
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

namespace
{
    /** How much of a checked file a lane takes at the engine's rate. */
    struct Extent
    {
        double ratio = 1.0;      // file frames per lane frame
        int frames = 0;          // the clip's length
        juce::int64 toRead = 0;  // file frames read for it
        bool cut = false;        // the file runs past the lane's capacity
    };

    Extent extentOf (const AudioFileGuard::Layout& layout, double rate, int capacity)
    {
        Extent extent;

        // The length at the new rate is rounded as the engine's own conversion rounds it.
        extent.ratio = layout.sampleRate / rate;
        const auto whole = std::llround ((double) layout.frames / extent.ratio);
        extent.frames = (int) std::clamp<juce::int64> (whole, 1, capacity);
        extent.cut = whole > capacity;

        // Beyond the frames kept, only what the filter and the interpolator reach ahead for.
        const auto reach = (juce::int64) std::ceil (40.0 * std::max (extent.ratio, 1.0)) + 128;
        extent.toRead = std::min (layout.frames, (juce::int64) std::ceil (extent.frames * extent.ratio) + reach);
        return extent;
    }

    juce::String tooLargeReason (juce::int64 frames, int bytesPerFrame)
    {
        return "a lane would need " + juce::String ((double) frames * bytesPerFrame / (1 << 20), 0) + " MB of its samples, and TORVEL reads at most " + juce::String (AudioImport::maxSampleBytes >> 20) + " MB";
    }

    /** The file's first one or two channels at its own rate, every sample finite, or why not. */
    struct FileSamples
    {
        Problem problem = Problem::none;
        juce::String reason;
        std::vector<float> left, right;
    };

    FileSamples refusedSamples (Problem problem, const juce::String& reason = {})
    {
        FileSamples samples;
        samples.problem = problem;
        samples.reason = reason;
        return samples;
    }

    FileSamples readFileSamples (std::shared_ptr<const AudioFileGuard::OpenedFile> opened, const AudioFileGuard::Layout& layout,
                                 juce::int64 frames, const AudioImport::ShouldStop& shouldStop)
    {
        // JUCE's WAV reader sees our header and the checked samples, nothing of the file's own.
        auto* const stream = new AudioFileGuard::SampleStream (std::move (opened), layout, frames, shouldStop);
        juce::WavAudioFormat wav;
        const std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream, true));

        // Taking our own header, the reader can only refuse what the check let through by a fault of ours.
        if (reader == nullptr || (int) reader->numChannels != layout.channels || reader->lengthInSamples != frames || (int) reader->bitsPerSample != stream->presentedBits())
            return refusedSamples (Problem::notAudio);

        FileSamples samples;

        if (! readChannels (*reader, samples.left, samples.right, frames, shouldStop))
            return refusedSamples (Problem::unreadable);

        if (stopRequested (shouldStop))
            return refusedSamples (Problem::stopped);

        // Checked whole, the file gave less than it held: it shrank or failed while being read.
        if (stream->hasFailed())
            return refusedSamples (Problem::truncated, "it ended early while it was read");

        // A float file may hold anything; the filters must not spread it.
        for (auto* channel : { &samples.left, &samples.right })
            for (auto& x : *channel)
                x = std::isfinite (x) ? x : 0.0f;

        return samples;
    }

    /** The lane's clip: the file's samples at the lane's rate, as a lane stores them; false when stopped. */
    bool makeClip (Clip& clip, const FileSamples& samples, const Extent& extent, const AudioImport::ShouldStop& shouldStop)
    {
        clip.left = AudioImport::convert (samples.left, extent.ratio, extent.frames, shouldStop);
        clip.right = AudioImport::convert (samples.right, extent.ratio, extent.frames, shouldStop);

        if (stopRequested (shouldStop))
            return false;

        for (auto* channel : { &clip.left, &clip.right })
            std::transform (channel->begin(), channel->end(), channel->begin(), storable);

        clip.playing = true;
        clip.cloneOf = -1;
        return true;
    }
}

AudioImport::Outcome AudioImport::read (const juce::File& file, double rate, int capacity, const ShouldStop& shouldStop)
{
    Outcome outcome;
    outcome.fileName = file.getFileName();
    outcome.rate = rate;

    if (! (rate > 0.0) || capacity < 1)
        return refused (std::move (outcome), Problem::noEngine);

    auto fault = AudioFileGuard::Fault::none;
    const auto opened = AudioFileGuard::OpenedFile::open (file, fault);

    if (opened == nullptr)
        return refused (std::move (outcome), problemOf (fault));

    const auto checked = AudioFileGuard::check (*opened);

    if (! checked.ok())
        return refused (std::move (outcome), problemOf (checked.fault), checked.reason);

    const auto& layout = checked.layout;
    outcome.fileRate = layout.sampleRate;
    outcome.fileChannels = layout.channels;

    const auto extent = extentOf (layout, rate, capacity);
    outcome.cut = extent.cut;

    if (extent.toRead > maxSampleBytes / layout.bytesPerFrame())
        return refused (std::move (outcome), Problem::tooLarge, tooLargeReason (extent.toRead, layout.bytesPerFrame()));

    const auto samples = readFileSamples (opened, layout, extent.toRead, shouldStop);

    if (samples.problem != Problem::none)
        return refused (std::move (outcome), samples.problem, samples.reason);

    if (! makeClip (outcome.clip, samples, extent, shouldStop))
        return refused (std::move (outcome), Problem::stopped);

    outcome.frames = extent.frames;
    return outcome;
}

//==============================================================================
/** One file read on a thread of its own. Everything that thread touches is here, and it
    holds its own reference: the importer may leave it behind and be destroyed.
*/
struct AudioImport::Importer::Reading
{
    juce::File file;
    double rate = 0.0;
    int capacity = 0;
    Read read;

    std::atomic<bool> abandon { false };
    std::atomic<juce::uint32> progress { 0 };
    Outcome outcome;  // written before `finished` is signalled, then left alone
    juce::WaitableEvent finished { true };

    /** Starts reading on a thread of its own, which holds `self`; false when no thread can be started. */
    static bool start (const std::shared_ptr<Reading>& self);

    /** Waits for the reading to finish: none once it has, else why the importer gave up on it. */
    Problem watch (const juce::Thread& importer, int stallLimitMs);
};

namespace
{
    /** How often the importer's thread looks at a reading, and how long its destruction
        waits for the ones it left behind.
    */
    constexpr int watchMilliseconds = 20;
    constexpr int leftBehindMilliseconds = 1000;

    /** The outcome of a file that was never read to its end. */
    AudioImport::Outcome unfinished (const juce::File& file, double rate, Problem problem)
    {
        AudioImport::Outcome outcome;
        outcome.fileName = file.getFileName();
        outcome.rate = rate;
        outcome.problem = problem;
        return outcome;
    }
}

bool AudioImport::Importer::Reading::start (const std::shared_ptr<Reading>& self)
{
    try
    {
        std::thread ([self]
                     {
            auto* const r = self.get();
            auto result = r->read (r->file, r->rate, r->capacity, [r]
            {
                r->progress.fetch_add (1, std::memory_order_relaxed);
                return r->abandon.load (std::memory_order_relaxed);
            });

            r->outcome = std::move (result);
            r->finished.signal(); })
            .detach();
    }
    catch (const std::system_error&)
    {
        return false;
    }

    return true;
}

Problem AudioImport::Importer::Reading::watch (const juce::Thread& importer, int stallLimitMs)
{
    auto seen = progress.load();
    auto lastProgress = juce::Time::getMillisecondCounterHiRes();

    while (! finished.wait (watchMilliseconds))
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        const auto polls = progress.load();

        if (polls != seen)
        {
            seen = polls;
            lastProgress = now;
        }

        const auto stalled = now - lastProgress >= stallLimitMs;

        if (importer.threadShouldExit() || stalled)
            return stalled ? Problem::timedOut : Problem::stopped;
    }

    return Problem::none;
}

AudioImport::Importer::Importer (Read read, int stall)
    : juce::Thread ("TORVEL audio import"),
      reader (std::move (read)),
      stallMilliseconds (stall)
{
}

AudioImport::Importer::~Importer()
{
    // The watch returns within one look once told to stop.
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

AudioImport::Outcome AudioImport::Importer::readWatched (const Job& job)
{
    auto reading = std::make_shared<Reading>();
    reading->file = job.file;
    reading->rate = job.rate;
    reading->capacity = job.capacity;
    reading->read = reader;

    if (! Reading::start (reading))
        return unfinished (job.file, job.rate, Problem::unreadable);

    const auto givenUp = reading->watch (*this, stallMilliseconds);

    if (givenUp != Problem::none)
    {
        reading->abandon = true;
        abandoned.push_back (reading);
        return unfinished (job.file, job.rate, givenUp);
    }

    // Finished: the reading thread leaves its outcome alone from here on.
    return std::move (reading->outcome);
}

bool AudioImport::Importer::takeJob (Job& job)
{
    const juce::ScopedLock guard (lock);

    if (jobs.empty())
        return false;

    job = std::move (jobs.front());
    jobs.pop_front();
    return true;
}

void AudioImport::Importer::run()
{
    while (! threadShouldExit())
    {
        // What was left behind and has ended since is let go of here.
        abandoned.erase (std::remove_if (abandoned.begin(), abandoned.end(), [] (const auto& r)
                                         { return r->finished.wait (0); }),
                         abandoned.end());

        Job job;

        if (! takeJob (job))
        {
            wait (-1);
            continue;
        }

        auto outcome = readWatched (job);

        {
            const juce::ScopedLock guard (lock);
            finished.push_back ({ std::move (outcome), std::move (job.done) });
        }

        // Stopped: what was finished goes with the importer, on the message thread.
        if (threadShouldExit())
            break;

        triggerAsyncUpdate();
    }

    waitForAbandoned();
}

void AudioImport::Importer::waitForAbandoned()
{
    // A reading told to stop normally ends at its next poll; one stuck inside a read is
    // left to end on its own, holding nothing of ours.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) leftBehindMilliseconds;

    for (const auto& r : abandoned)
        r->finished.wait ((int) std::max<juce::int64> (0, (juce::int64) deadline - (juce::int64) juce::Time::getMillisecondCounter()));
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
