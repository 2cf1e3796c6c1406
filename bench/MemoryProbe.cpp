// The memory one processor instance takes, read from /proc/self/status: anonymous memory
// (RssAnon), resident memory (VmRSS) and the peak (VmHWM). A run measures one case, so
// scripts/measure-memory.sh starts a fresh process per case and no peak carries over.
//
// Usage: TorvelMemoryProbe CASE RATE [LANE_SECONDS [STATE_FILE]]
//   bare     JUCE set up, no instance: what the program itself takes
//   empty    one prepared instance, nothing recorded
//   lanes    six lanes of LANE_SECONDS (default 30) recorded through processBlock, no undo
//            layers; writes the instance's state to STATE_FILE when given, after measuring
//   layers   the same, then three 2 s overdub passes on every lane
//   restore  six lanes recorded, then the state in STATE_FILE (a bank of six full lanes)
//            restored over them as a host loads a session, on a thread of its own while
//            blocks keep running: the peak while restoring, then
//            the steady state once the restore is over and the host has let go of its copy
//
// Prints one "figure NAME KILOBYTES" line per figure, "audio" being what the lanes hold
// (checked: every lane is full). Only the processor's public API is
// used, so that the script can build this same file against an earlier revision.

#include "ProcessorFixtures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace
{
    constexpr int probeBlock = 256;
    constexpr int overdubPasses = 3;
    constexpr double overdubSeconds = 2.0;

    // After each pass: long enough for the pass's tail and its undo layer to complete
    // (a whole lane's copy at the processor's per-block budget takes under 2 s).
    constexpr double settleSeconds = 3.0;

    // About the rate of the processor's own timer.
    constexpr double timerTicksPerSecond = 30.0;

    /** The kilobyte figures of /proc/self/status, by name. */
    std::map<std::string, long> readStatus()
    {
        std::map<std::string, long> figures;
        std::ifstream status ("/proc/self/status");
        std::string name;
        long value = 0;
        std::string unit;

        while (status >> name)
        {
            if (name == "RssAnon:" || name == "VmRSS:" || name == "VmHWM:")
            {
                status >> value >> unit;
                figures[name.substr (0, name.size() - 1)] = value;
            }

            status.ignore (1 << 20, '\n');
        }

        return figures;
    }

    void printFigure (const char* name, long kilobytes)
    {
        std::printf ("figure %s %ld\n", name, kilobytes);
    }

    /** Prints anon, resident and peak under the given prefix ("" or "held_"). */
    void printStatus (const std::string& prefix)
    {
        auto figures = readStatus();
        printFigure ((prefix + "anon").c_str(), figures["RssAnon"]);
        printFigure ((prefix + "resident").c_str(), figures["VmRSS"]);
        printFigure ((prefix + "peak").c_str(), figures["VmHWM"]);
    }

    /** Sets the peak back to what is resident now (Linux 4.0 and later). */
    bool resetPeak()
    {
        std::ofstream clear ("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        return clear.good();
    }

    /** A quiet, deterministic noise that differs per channel: what a guitar leaves to the
        recorder, as far as memory goes.
    */
    float noise (juce::int64 sample, int channel) noexcept
    {
        auto x = (std::uint32_t) (sample * 2 + channel) * 2654435761u;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        return 0.1f * ((float) (x >> 8) / 8388608.0f - 1.0f);
    }

    int blocksFor (double seconds, double rate) noexcept
    {
        return (int) (seconds * rate) / probeBlock;
    }

    /** Runs blocks with the processor's timer called as often per second of audio as a
        host's message thread would call it, so that whatever the message side does while
        the audio runs (freeing, refilling) keeps pace as it would in real time.
    */
    void play (ProcessorRig& rig, int blocks, const Signal& signal = silence)
    {
        const auto blocksPerTick = std::max (1, blocksFor (1.0 / timerTicksPerSecond, rig.sampleRate));

        for (int b = 0; b < blocks; ++b)
        {
            rig.run (1, signal);

            if ((rig.position / probeBlock) % blocksPerTick == 0)
                rig.processor.timerCallback();
        }
    }

    /** A lane of the longest loop a player can record closes itself at that limit, where
        a second press would start an overdub; a shorter one closes on the press.
    */
    bool reachesTheLimit (double seconds) noexcept
    {
        return seconds >= maxLoopSeconds;
    }

    int expectedLength (double seconds, double rate) noexcept
    {
        return reachesTheLimit (seconds) ? (int) std::ceil (maxLoopSeconds * rate) : blocksFor (seconds, rate) * probeBlock;
    }

    /** Records every lane for `seconds` in turn, sync off, and leaves them all playing. */
    void recordSixLanes (ProcessorRig& rig, double seconds)
    {
        rig.set ("sync", 0.0f);

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            rig.post (Command::select (lane));

            if (! reachesTheLimit (seconds))
            {
                rig.post (Command::pedal (Action::record));
                play (rig, blocksFor (seconds, rig.sampleRate), noise);
                rig.post (Command::pedal (Action::record));
                play (rig, 1, noise);
                continue;
            }

            rig.post (Command::pedal (Action::record));
            play (rig, 1, noise);

            for (int b = blocksFor (maxLoopSeconds + 1.0, rig.sampleRate); b > 0 && rig.lane (lane).isRecording(); --b)
                play (rig, 1, noise);
        }

        play (rig, blocksFor (settleSeconds, rig.sampleRate), noise);
    }

    /** The audio the lanes hold, in kilobytes; 0, saying why, when a lane holds less than
        it should (the case would measure something else).
    */
    long audioHeld (const ProcessorRig& rig, double seconds)
    {
        const auto expected = expectedLength (seconds, rig.sampleRate);
        long bytes = 0;

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto length = rig.lane (lane).length();

            if (length != expected || rig.lane (lane).isOverdubbing())
                return std::fprintf (stderr, "lane %d holds %d samples, not %d\n", lane + 1, length, expected), 0;

            bytes += 2L * length * (long) sizeof (float);
        }

        return bytes / 1024;
    }

    /** Three overdub passes of 2 s on every lane, each left to complete its undo layer. */
    void overdubSixLanes (ProcessorRig& rig)
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            rig.post (Command::select (lane));

            for (int pass = 0; pass < overdubPasses; ++pass)
            {
                rig.post (Command::pedal (Action::record));
                play (rig, blocksFor (overdubSeconds, rig.sampleRate), noise);
                rig.post (Command::pedal (Action::record));
                play (rig, blocksFor (settleSeconds, rig.sampleRate), noise);
            }
        }
    }

    /** False, saying so, when a lane cannot undo its three passes (the layer of its
        recording may have made way for them: every lane is sure of three layers only).
    */
    bool holdsTheLayers (const ProcessorRig& rig)
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto layers = rig.status (lane).undoLayers.load();

            if (layers < overdubPasses || rig.lane (lane).isOverdubbing())
                return std::fprintf (stderr, "lane %d can undo %d changes, not %d\n", lane + 1, layers, overdubPasses), false;
        }

        return true;
    }

    /** Runs silent blocks until the restore is over, then lets the message side free
        what it handed back. False when it never ends.
    */
    bool finishRestore (ProcessorRig& rig)
    {
        const auto limit = blocksFor (120.0, rig.sampleRate);
        int blocks = 0;

        for (; blocks < limit && rig.processor.isRestoring(); ++blocks)
            play (rig, 1);

        play (rig, blocksFor (0.5, rig.sampleRate));
        rig.processor.timerCallback();
        return blocks < limit;
    }

    bool writeState (ProcessorRig& rig, const juce::File& file)
    {
        juce::MemoryBlock state;
        rig.processor.getStateInformation (state);
        return state.getSize() > 0 && file.replaceWithData (state.getData(), state.getSize());
    }

    int restoreOver (ProcessorRig& rig, const juce::File& file)
    {
        auto state = std::make_unique<juce::MemoryBlock>();

        if (! file.loadFileAsData (*state) || state->getSize() == 0)
            return std::fprintf (stderr, "no state to restore in %s\n", file.getFullPathName().toRawUTF8()), 1;

        printFigure ("chunk", (long) (state->getSize() / 1024));

        if (! resetPeak())
            return std::fprintf (stderr, "the peak could not be reset\n"), 1;

        printStatus ("held_");

        // As a host loads a session while its audio runs: the state goes in on a thread of
        // its own, and blocks keep coming until it returns.
        std::atomic<bool> loaded { false };
        std::thread host ([&]
                          {
                              rig.processor.setStateInformation (state->getData(), (int) state->getSize());
                              loaded.store (true); });

        while (! loaded.load())
        {
            rig.run (1, silence);
            std::this_thread::yield();
        }

        host.join();

        if (! finishRestore (rig))
            return std::fprintf (stderr, "the restore did not finish\n"), 1;

        // The peak has only grown since the reset: what printStatus reads is the restore's.
        state.reset();
        printStatus ("");
        return 0;
    }

    struct Options
    {
        std::string name;
        double rate = 0.0;
        double laneSeconds = 30.0;
        juce::File stateFile;
    };

    int runCase (const Options& options)
    {
        ProcessorRig rig ({}, options.rate, probeBlock);
        rig.keepOutput = false;
        play (rig, blocksFor (1.0, options.rate));

        if (options.name == "empty")
            return printStatus (""), 0;

        recordSixLanes (rig, options.laneSeconds);
        const auto held = audioHeld (rig, options.laneSeconds);

        if (held == 0)
            return 1;

        printFigure ("audio", held);

        if (options.name == "layers")
        {
            overdubSixLanes (rig);

            if (! holdsTheLayers (rig))
                return 1;
        }

        if (options.name == "restore")
            return restoreOver (rig, options.stateFile);

        printStatus ("");

        if (options.name == "lanes" && options.stateFile != juce::File() && ! writeState (rig, options.stateFile))
            return std::fprintf (stderr, "could not write the state\n"), 1;

        return 0;
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Options options;
    options.name = argc > 1 ? argv[1] : "";
    options.rate = argc > 2 ? std::atof (argv[2]) : 0.0;

    if (argc > 3)
        options.laneSeconds = std::atof (argv[3]);

    if (argc > 4)
        options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (argv[4]);

    const auto known = options.name == "bare" || options.name == "empty" || options.name == "lanes" || options.name == "layers" || options.name == "restore";

    if (! known || ! (options.rate >= 8000.0) || ! (options.laneSeconds > 0.0) || (options.name == "restore" && options.stateFile == juce::File()))
    {
        std::fprintf (stderr, "usage: TorvelMemoryProbe bare|empty|lanes|layers|restore RATE [LANE_SECONDS [STATE_FILE]]\n");
        return 2;
    }

    if (options.name == "bare")
        return printStatus (""), 0;

    return runCase (options);
}
