// libFuzzer target for TorvelProcessor::setStateInformation.
//
// One long-lived, prepared processor takes every input. An accepted state is imported
// through the block callback, written again and must read back; rejected ones must change
// nothing. The custom mutator inflates the zlib payload, mutates that and deflates it again,
// so that mutations reach the checks inside the stream rather than dying in zlib.
//
//   TorvelStateFuzzer -torvel_write_seeds=DIR     writes valid seed states into DIR and exits
//   TorvelStateFuzzer -max_len=65536 -rss_limit_mb=2048 -max_total_time=60 DIR

#include "StateFixtures.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Loads arbitrary bytes as plug-in state into one shared processor and aborts when a check on the
// outcome fails. libFuzzer calls the initialiser once, which builds the harness and can write
// seeds instead of fuzzing; after that the mutator derives inputs from earlier ones and the test
// function loads them. The processor keeps its state between inputs, so an outcome can depend on
// what was loaded before. LLVMFuzzerMutate is supplied by libFuzzer, the other three functions are
// defined below.
extern "C"
{
    size_t LLVMFuzzerMutate (std::uint8_t* data, size_t size, size_t maxSize);
    int LLVMFuzzerInitialize (int* argc, char*** argv);
    int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);
    size_t LLVMFuzzerCustomMutator (std::uint8_t* data, size_t size, size_t maxSize, unsigned int seed);
}

using namespace torvel::state;

namespace
{
    // Caps both the inflated payload and the buffer it may grow into, so a tiny input that expands
    // enormously cannot exhaust memory.
    constexpr size_t maxMutatedPayload = 1 << 20;
    constexpr unsigned int rawMutationOneIn = 8;
    constexpr int mutatedCompression = 1;
    // This and the tag limit decide when a rejected round trip is excused in
    // LLVMFuzzerTestOneInput.
    constexpr int maxXmlBytes = 2000000;
    constexpr int maxXmlTags = 1024;

    struct Harness
    {
        // Must stay declared before the rig: members are built in order, and the processor needs
        // JUCE initialised first.
        juce::ScopedJuceInitialiser_GUI juce;
        Rig rig { 48000.0 };
    };

    Harness& harness()
    {
        // Never destroyed: libFuzzer leaves through exit().
        static auto* instance = new Harness();
        return *instance;
    }

    // The abort is what makes libFuzzer report a crash and keep the input that led to it.
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "TorvelStateFuzzer: %s\n", what);
        std::abort();
    }

    /** Lanes stay within the capacity and hold only finite samples within +-4. */
    void checkEngine (const LoopEngine& engine)
    {
        for (const auto& track : engine.tracks)
        {
            // Checked before the loop below uses the length as its index bound.
            if (track.length < 0 || track.length > engine.capacity)
                fail ("lane length outside the capacity");

            for (int i = 0; i < track.length; ++i)
            {
                const auto l = track.audioL[(size_t) i];
                const auto r = track.audioR[(size_t) i];

                // Written as a negated "within range" test because comparisons with NaN are false:
                // l > 4.0f would let NaN through, this form catches it.
                if (! (std::abs (l) <= 4.0f && std::abs (r) <= 4.0f))
                    fail ("restored sample not finite or beyond 4.0");
            }
        }
    }

    //==============================================================================
    void writeSeed (const juce::File& dir, const juce::String& name, const juce::MemoryBlock& state)
    {
        if (! dir.getChildFile (name).replaceWithData (state.getData(), state.getSize()))
            fail ("could not write a seed");
    }

    // The bank goes through the real restore before saving, so the seed is what the processor
    // itself writes. Settings are applied last, just before the save.
    juce::MemoryBlock stateOf (double rate, LoopEngine::Snapshot bank, const std::function<void (TorvelProcessor&)>& settings = {})
    {
        Rig rig (rate);
        rig.install (std::move (bank));
        rig.restore();

        if (settings)
            settings (rig.processor);

        return rig.save();
    }

    void writeSeeds (const juce::File& dir)
    {
        dir.createDirectory();

        Rig fresh;
        writeSeed (dir, "empty-48k", fresh.save());

        auto bank = patternBank (48000.0, { 300, 0, 200, 0, 0, 64 }, 300);
        bank.clips[2].cloneOf = 0;
        writeSeed (dir, "lanes-48k", stateOf (48000.0, bank, [] (TorvelProcessor& p)
        {
            p.set ("dry", 0.3f);
            p.set ("midi2", 64.0f);
            p.set ("l3_mode", 4.0f);
        }));

        writeSeed (dir, "lanes-44k1", stateOf (44100.0, patternBank (44100.0, { 0, 441, 0, 0, 100, 0 }, 441)));
        writeSeed (dir, "lanes-96k", stateOf (96000.0, patternBank (96000.0, { 960, 0, 0, 0, 0, 3 }, 0)));
        writeSeed (dir, "lanes-8k", stateOf (8000.0, patternBank (8000.0, { 80, 80, 80, 80, 80, 80 }, 80)));
        writeSeed (dir, "lanes-384k", stateOf (384000.0, patternBank (384000.0, { 0, 0, 0, 1200, 0, 0 }, 3)));

        // The same payload written byte by byte, stored uncompressed.
        auto fields = fieldsOf (patternBank (48000.0, { 10, 0, 0, 0, 0, 0 }, 10), defaultParameterXml());
        fields.compression = 0;
        writeSeed (dir, "stored-48k", writeState (fields));
    }

    //==============================================================================
    bool inflatePayload (const std::uint8_t* data, size_t size, juce::MemoryBlock& payload)
    {
        // Skips the four magic bytes in front of the zlib stream; the caller must pass at least
        // that many.
        juce::MemoryInputStream raw (data + 4, size - 4, false);
        juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);
        juce::MemoryOutputStream out (payload, false);
        std::array<char, 16384> chunk;

        for (;;)
        {
            const auto n = in.read (chunk.data(), (int) chunk.size());

            // A damaged or truncated stream also ends here, and whatever was inflated up to that
            // point is still used.
            if (n <= 0)
                break;

            if (out.getDataSize() + (size_t) n > maxMutatedPayload)
                return false;

            out.write (chunk.data(), (size_t) n);
        }

        // Trims the block to the bytes written; until then it may be larger, and its size would be
        // wrong.
        out.flush();
        return payload.getSize() > 0;
    }
}

//==============================================================================
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    // Built before the arguments are read, since writing seeds creates further rigs that rely on
    // JUCE being initialised.
    harness();
    const juce::String flag ("-torvel_write_seeds=");

    for (int i = 1; i < *argc; ++i)
    {
        const juce::String arg ((*argv)[i]);

        if (arg.startsWith (flag))
        {
            writeSeeds (juce::File::getCurrentWorkingDirectory().getChildFile (arg.fromFirstOccurrenceOf (flag, false, false)));
            std::exit (0);
        }
    }

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& rig = harness().rig;
    auto& p = rig.processor;

    // setStateInformation returns nothing, so a change in this counter is how a rejection is
    // recognised.
    const auto rejected = p.rejectedStates.load();
    const auto params = rig.parameterXml();
    const auto held = p.heldSnapshot;

    p.setStateInformation (data, (int) size);

    if (p.rejectedStates.load() != rejected)
    {
        if (rig.parameterXml() != params || p.heldSnapshot != held)
            fail ("a rejected state changed the processor");

        return 0;
    }

    rig.restore();
    checkEngine (p.engine);

    // Whatever was accepted and imported must be written as a state that reads back, unless
    // the accepted parameter tree itself grows past the XML limits once it is printed again.
    const auto again = rig.save();
    p.setStateInformation (again.getData(), (int) again.getSize());

    // The first load left the counter unchanged, so comparing with the same value isolates the
    // second load.
    if (p.rejectedStates.load() != rejected)
    {
        const auto written = readState (again).xml.toStdString();
        // Counts opening and closing tags alike: <a><b/></a> gives 3.
        const auto tags = std::count (written.begin(), written.end(), '<');

        if (written.size() <= (size_t) maxXmlBytes && tags <= maxXmlTags)
            fail ("a state written after an accepted one was rejected");
    }

    rig.restore();
    // No message loop is pumped here, so the timer's work is run by hand.
    p.timerCallback();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator (std::uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    juce::MemoryBlock payload;

    // One seed in eight, such as 16, mutates the compressed bytes directly. The size test comes
    // before inflatePayload, whose size - 4 would wrap round on shorter input.
    if (seed % rawMutationOneIn == 0 || size < 8 || ! inflatePayload (data, size, payload))
        return LLVMFuzzerMutate (data, size, maxSize);

    const auto used = payload.getSize();
    // Gives the mutator room to grow: 500 bytes used with a maxSize of 65536 make a 66036-byte
    // buffer. The inflate cap guarantees this never cuts the payload.
    payload.setSize (std::min (maxMutatedPayload, used + maxSize), true);
    const auto mutated = LLVMFuzzerMutate (static_cast<std::uint8_t*> (payload.getData()), used, payload.getSize());

    juce::MemoryBlock block;

    {
        // Order matters: zip is destroyed first and finishes the stream, then out trims the block,
        // so its size is valid only after this scope.
        juce::MemoryOutputStream out (block, false);
        out.write (data, 4);
        juce::GZIPCompressorOutputStream zip (out, mutatedCompression);
        zip.write (payload.getData(), mutated);
    }

    // data has not been written yet, so the fallback still mutates the original input.
    if (block.getSize() > maxSize)
        return LLVMFuzzerMutate (data, size, maxSize);

    std::memcpy (data, block.getData(), block.getSize());
    return block.getSize();
}
