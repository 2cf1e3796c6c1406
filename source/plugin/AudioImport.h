#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "engine/Snapshot.h"

//==============================================================================
/** Audio files read into a lane: WAV and AIFF, converted to the engine's rate, both
    channels, cut to the lane's capacity. Never on the audio thread; the reading is slow
    enough that the processor hands it to its Importer's thread.
*/
namespace AudioImport
{
    /** Why a file was refused. */
    enum class Problem
    {
        none,
        unreadable,   // the file could not be opened
        notAudio,     // no WAV or AIFF reader takes it
        empty,        // it holds no sample frames
        truncated,    // it ends before the sample data its header declares
        noEngine,     // the engine has no rate yet to convert to
        stopped,      // the import was abandoned before it finished
        notAFile,     // a folder, a device or a pipe
        tooLarge,     // more sample data than a lane is ever read from
        unsupported,  // a WAV or AIFF whose channels, samples or rate TORVEL does not read
        damaged,      // its header contradicts itself or the file
        timedOut      // the reading made no progress for the importer's time limit
    };

    /** What a read gives: the lane's clip at `rate` when `problem` is none. */
    struct Outcome
    {
        Problem problem = Problem::none;
        Clip clip;          // left and right of equal length, at most the capacity
        double rate = 0.0;  // the clip's rate: the one asked for
        double fileRate = 0.0;
        int fileChannels = 0;  // beyond two, only the first two are kept
        int frames = 0;        // the clip's length, kept when the clip is handed on
        bool cut = false;      // the file ran past the lane's capacity
        juce::String fileName;
        juce::String reason;  // what the file's check found, for the player: "it has 2000 channels, ..."

        bool ok() const noexcept { return problem == Problem::none; }
        double seconds() const noexcept { return rate > 0.0 ? (double) frames / rate : 0.0; }
    };

    /** Polled between pieces of the work; true abandons it. */
    using ShouldStop = std::function<bool()>;

    /** Reads a WAV or AIFF file (whatever its name says), converts it to `rate` and cuts it
        to `capacity` frames. Mono is spread to both channels; samples that are not finite
        become silence and the rest are clamped as a lane stores them. The file passes
        AudioFileGuard first, and JUCE reads only the checked samples behind a header of
        our own, never the file's; at most maxSampleBytes of them are read.

        Any thread but the audio thread: it reads the disk and allocates.
    */
    Outcome read (const juce::File& file, double rate, int capacity, const ShouldStop& shouldStop = {});

    /** The most sample data read for a lane: far beyond 30 s of 32 channels at 192 kHz. */
    constexpr juce::int64 maxSampleBytes = (juce::int64) 1 << 30;

    /** How an Importer reads a file; read() unless a test stands in for it. */
    using Read = std::function<Outcome (const juce::File&, double rate, int capacity, const ShouldStop&)>;

    /** Converts one channel from a rate to another (`ratio` source samples per output
        sample) into `frames` samples, with a windowed-sinc interpolator, low-passed first
        when the rate goes down; an equal rate copies. Any thread but the audio thread.
    */
    std::vector<float> convert (const std::vector<float>& source, double ratio, int frames, const ShouldStop& shouldStop = {});

    //==============================================================================
    /** One background thread that reads files in the order they were asked for, and hands
        each outcome back on the message thread. Destroying it stops the thread: a read
        under way is abandoned and nothing more is handed back.

        Each file is read on a thread of its own, which the importer's thread watches: a
        read that makes no progress (polls its ShouldStop no more) for `stallMilliseconds`
        is told to stop and left behind, its file handed back as timedOut, and the next file
        starts at once. A read left behind owns all it uses, so it may end whenever it ends;
        destroying the importer waits a moment for such reads, never for ever.
    */
    class Importer : private juce::Thread, private juce::AsyncUpdater
    {
    public:
        /** Called on the message thread with the outcome, which it may move from. */
        using Done = std::function<void (Outcome&)>;

        static constexpr int defaultStallMilliseconds = 10000;

        explicit Importer (Read read = AudioImport::read, int stallMilliseconds = defaultStallMilliseconds);
        ~Importer() override;

        /** Message thread: queues a file. */
        void start (const juce::File& file, double rate, int capacity, Done done);

        /** Message thread: true while a file asked for has not been handed back. */
        bool isBusy() const noexcept { return waiting > 0; }

    private:
        struct Job
        {
            juce::File file;
            double rate = 0.0;
            int capacity = 0;
            Done done;
        };

        struct Finished
        {
            Outcome outcome;
            Done done;
        };

        struct Reading;

        void run() override;
        void handleAsyncUpdate() override;
        Outcome readWatched (const Job& job);
        bool takeJob (Job& job);
        void waitForAbandoned();

        const Read reader;
        const int stallMilliseconds;
        std::vector<std::shared_ptr<Reading>> abandoned;  // the importer's thread only

        juce::CriticalSection lock;
        std::deque<Job> jobs;
        std::vector<Finished> finished;
        int waiting = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Importer)
    };
}
