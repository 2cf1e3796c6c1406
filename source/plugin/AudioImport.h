#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <vector>

#include "engine/Snapshot.h"

//==============================================================================
/** Audio files read into a lane: WAV and AIFF, converted to the engine's rate, both
    channels, cut to the lane's capacity. Never on the audio thread; the reading is slow
    enough that the window hands it to an Importer's thread.
*/
namespace AudioImport
{
    /** Why a file was refused. */
    enum class Problem
    {
        none,
        unreadable,     // the file could not be opened
        notAudio,       // no WAV or AIFF reader takes it
        empty,          // it holds no sample frames
        truncated,      // it ends before the sample data its header declares
        noEngine,       // the engine has no rate yet to convert to
        stopped         // the import was abandoned before it finished
    };

    /** What a read gives: the lane's clip at `rate` when `problem` is none. */
    struct Outcome
    {
        Problem problem = Problem::none;
        Clip clip;                  // left and right of equal length, at most the capacity
        double rate = 0.0;          // the clip's rate: the one asked for
        double fileRate = 0.0;
        int fileChannels = 0;       // beyond two, only the first two are kept
        int frames = 0;             // the clip's length, kept when the clip is handed on
        bool cut = false;           // the file ran past the lane's capacity
        juce::String fileName;

        bool ok() const noexcept             { return problem == Problem::none; }
        double seconds() const noexcept      { return rate > 0.0 ? (double) frames / rate : 0.0; }
    };

    /** Polled between pieces of the work; true abandons it. */
    using ShouldStop = std::function<bool()>;

    /** Reads a WAV or AIFF file (whatever its name says), converts it to `rate` and cuts it
        to `capacity` frames. Mono is spread to both channels; samples that are not finite
        become silence and the rest are clamped as a lane stores them.
    */
    Outcome read (const juce::File& file, double rate, int capacity, const ShouldStop& shouldStop = {});

    /** Converts one channel from a rate to another (`ratio` source samples per output
        sample) into `frames` samples, with a windowed-sinc interpolator, low-passed first
        when the rate goes down; an equal rate copies.
    */
    std::vector<float> convert (const std::vector<float>& source, double ratio, int frames, const ShouldStop& shouldStop = {});

    //==============================================================================
    /** One background thread that reads files in the order they were asked for, and hands
        each outcome back on the message thread. Destroying it stops the thread: a read
        under way is abandoned and nothing more is handed back.
    */
    class Importer  : private juce::Thread,
                      private juce::AsyncUpdater
    {
    public:
        /** Called on the message thread with the outcome, which it may move from. */
        using Done = std::function<void (Outcome&)>;

        Importer();
        ~Importer() override;

        /** Message thread: queues a file. */
        void start (const juce::File& file, double rate, int capacity, Done done);

        /** Message thread: true while a file asked for has not been handed back. */
        bool isBusy() const noexcept                { return waiting > 0; }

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

        void run() override;
        void handleAsyncUpdate() override;

        juce::CriticalSection lock;
        std::deque<Job> jobs;
        std::vector<Finished> finished;
        int waiting = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Importer)
    };
}
