#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

// Counts the allocations of the blocks the host runs, on the calling thread only: the
// plug-in's own message thread may allocate whenever it likes.
#include "AllocationTrap.h"

// The built TORVEL.vst3, loaded the way a JUCE host loads it: JUCE's VST3 hosting in this
// executable, the plug-in's own JUCE inside the bundle. TORVEL_VST3_BUNDLE in the
// environment points the tests at another build of it.

//==============================================================================
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    constexpr const char* privateDataMagic = "JUCEPrivateData";
    constexpr size_t magicSize = 15;
    constexpr size_t sizeFieldBytes = 8;

    juce::File bundle()
    {
        const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("TORVEL_VST3_BUNDLE", {});
        if (fromEnvironment.isNotEmpty())
            return juce::File (fromEnvironment);

        // The shared object sits in TORVEL.vst3/Contents/<architecture>-linux.
        return juce::File (TORVEL_VST3_BINARY_FOLDER).getParentDirectory().getParentDirectory();
    }

    float guitar (juce::int64 n, int ch)
    {
        constexpr double twoPi = 6.283185307179586;
        return (float) (0.3 * std::sin (twoPi * (ch == 0 ? 196.0 : 294.0) * (double) n / rate));
    }

    float silence (juce::int64, int) { return 0.0f; }

    //==========================================================================
    /** One instance of the VST3, prepared and driven through the host's processBlock. */
    class HostedTorvel
    {
    public:
        HostedTorvel()
        {
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile (types, bundle().getFullPathName());

            if (types.isEmpty())
                throw std::runtime_error ("no plug-in found in " + bundle().getFullPathName().toStdString());

            juce::String error;
            instance = format.createInstanceFromDescription (*types[0], rate, blockSize, error);

            if (instance == nullptr)
                throw std::runtime_error ("the VST3 did not load: " + error.toStdString());

            instance->enableAllBuses();
            instance->prepareToPlay (rate, blockSize);
            numInputs = instance->getTotalNumInputChannels();
            buffer.setSize (juce::jmax (numInputs, instance->getTotalNumOutputChannels()), blockSize);
        }

        ~HostedTorvel()
        {
            instance->releaseResources();
        }

        /** Runs blocks of a signal; returns the loudest main output sample they gave. */
        float run (int numBlocks, float (*signal) (juce::int64, int) = silence, bool trapped = false)
        {
            float peak = 0.0f;

            for (int b = 0; b < numBlocks; ++b)
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int j = 0; j < blockSize; ++j)
                        buffer.setSample (ch, j, ch < numInputs ? signal (position + j, ch) : 0.0f);

                if (trapped)
                    AllocationTrap::arm();

                instance->processBlock (buffer, midi);

                if (trapped)
                    AllocationTrap::disarm();

                peak = juce::jmax (peak, buffer.getMagnitude (0, 0, blockSize));
                position += blockSize;
            }

            return peak;
        }

        /** Presses a pedal for one block and releases it for the next, as a host
            automating the pedal's parameter does.
        */
        void press (const juce::String& pedalName, float (*signal) (juce::int64, int), bool trapped = false)
        {
            auto& pedal = parameter (pedalName);
            pedal.setValue (1.0f);
            run (1, signal, trapped);
            pedal.setValue (0.0f);
            run (1, signal, trapped);
        }

        /** Records a loop of numBlocks blocks into the selected lane and leaves it playing. */
        void recordLoop (int numBlocks, bool trapped = false)
        {
            press ("Record / Overdub", guitar, trapped);
            run (numBlocks, guitar, trapped);
            press ("Record / Overdub", guitar, trapped);
        }

        juce::AudioProcessorParameter& parameter (const juce::String& name)
        {
            for (auto* p : instance->getParameters())
                if (p->getName (100) == name)
                    return *p;

            throw std::runtime_error ("no parameter " + name.toStdString());
        }

        juce::MemoryBlock hostState()
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);
            return state;
        }

        void setHostState (const juce::MemoryBlock& state)
        {
            instance->setStateInformation (state.getData(), (int) state.getSize());
        }

        std::unique_ptr<juce::AudioPluginInstance> instance;

    private:
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        int numInputs = 0;
        juce::int64 position = 0;
    };

    //==========================================================================
    // What JUCE's VST3 host keeps of a plug-in: XML, in AudioProcessor's binary wrapping,
    // holding the component's state bytes in base64. The component's bytes are what the
    // plug-in's wrapper wrote: TORVEL's state, a zero, the wrapper's private tree, the
    // tree's size and "JUCEPrivateData".
    juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
    {
        juce::MemoryBlock bytes;

        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
            if (const auto* component = xml->getChildByName ("IComponent"))
                bytes.fromBase64Encoding (component->getAllSubText());

        return bytes;
    }

    juce::MemoryBlock withComponentState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& bytes)
    {
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = xml->getChildByName ("IComponent");
        component->deleteAllTextElements();
        component->addTextElement (bytes.toBase64Encoding());

        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary (*xml, result);
        return result;
    }

    size_t sizeFieldOffset (const juce::MemoryBlock& bytes)
    {
        return bytes.getSize() - magicSize - sizeFieldBytes;
    }

    juce::uint64 privateDataSize (const juce::MemoryBlock& bytes)
    {
        return juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (bytes.getData()) + sizeFieldOffset (bytes));
    }

    juce::MemoryBlock withPrivateDataSize (juce::MemoryBlock bytes, juce::uint64 size)
    {
        const auto field = juce::ByteOrder::swapIfBigEndian (size);
        bytes.copyFrom (&field, (int) sizeFieldOffset (bytes), sizeFieldBytes);
        return bytes;
    }

    /** The part of the component's bytes that is TORVEL's own state, by the true size. */
    juce::MemoryBlock torvelPart (const juce::MemoryBlock& bytes)
    {
        const auto length = sizeFieldOffset (bytes) - (size_t) privateDataSize (bytes) - sizeFieldBytes;
        return { bytes.getData(), length };
    }

    bool endsWithPrivateData (const juce::MemoryBlock& bytes)
    {
        return bytes.getSize() > magicSize + 2 * sizeFieldBytes && std::memcmp (static_cast<const char*> (bytes.getData()) + bytes.getSize() - magicSize, privateDataMagic, magicSize) == 0;
    }

    constexpr float playing = 0.05f;
}

//==============================================================================
TEST (Vst3Host, RestoresItsOwnStateInAFreshInstance)
{
    juce::MemoryBlock saved;

    {
        HostedTorvel host;
        EXPECT_LT (host.run (4), playing) << "silence before any loop";
        host.recordLoop (24);
        ASSERT_GT (host.run (8), playing) << "the recorded loop plays";
        saved = host.hostState();
    }

    const auto bytes = componentState (saved);
    ASSERT_TRUE (endsWithPrivateData (bytes));
    EXPECT_LT (privateDataSize (bytes), bytes.getSize());

    HostedTorvel fresh;
    EXPECT_LT (fresh.run (4), playing);
    fresh.setHostState (saved);
    EXPECT_GT (fresh.run (12), playing) << "the loop came back with the state";
    EXPECT_EQ (torvelPart (componentState (fresh.hostState())), torvelPart (bytes));
}

// A host project whose private-data size was damaged: a size that fits the data and
// points at the wrong bytes, and sizes far larger than the whole state. Whatever the
// wrapper makes of them, the host keeps running and the recorded loop stays.
TEST (Vst3Host, KeepsTheLoopWhenAStateHasAWrongPrivateDataSize)
{
    HostedTorvel host;
    host.recordLoop (24);
    ASSERT_GT (host.run (8), playing);

    const auto good = host.hostState();
    const auto bytes = componentState (good);
    ASSERT_TRUE (endsWithPrivateData (bytes));
    const auto trueSize = privateDataSize (bytes);
    ASSERT_GT (trueSize, 1u);

    constexpr auto trailer = magicSize + sizeFieldBytes;  // the size field and the magic

    const struct
    {
        juce::uint64 size;
        const char* what;
    } cases[] = {
        { trueSize, "the true size" },
        { 0, "zero" },
        { 1, "one" },
        { trueSize - 1, "one short" },
        { trueSize + 1, "one over" },
        { 2193, "inside TORVEL's own state" },
        { bytes.getSize() - trailer - sizeFieldBytes, "all before the size field but the zero" },
        { bytes.getSize() - trailer, "all before the size field" },
        { bytes.getSize(), "the whole state" },
        { 1000000, "a million" },
        { 0x7fffffff, "the largest int" },
        { ~(juce::uint64) 0, "every bit set" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.what) + ": " + juce::String ((juce::int64) c.size));

        host.setHostState (withComponentState (good, withPrivateDataSize (bytes, c.size)));
        EXPECT_GT (host.run (12), playing) << "the loop still plays";
        EXPECT_EQ (torvelPart (componentState (host.hostState())), torvelPart (bytes)) << "the state reads back as before";
    }
}

// A state of nothing but the private-data trailer: the wrapper has no state of TORVEL's to
// hand over, and must not work one out of the sizes.
TEST (Vst3Host, KeepsTheLoopWhenAStateIsOnlyThePrivateDataTrailer)
{
    HostedTorvel host;
    host.recordLoop (16);
    const auto good = host.hostState();
    const auto before = torvelPart (componentState (good));

    for (const juce::uint64 size : { (juce::uint64) 0, (juce::uint64) 1, (juce::uint64) 8, (juce::uint64) 0x7fffffff })
    {
        SCOPED_TRACE ((juce::int64) size);

        for (const size_t leading : { (size_t) 0, (size_t) 4, (size_t) 8 })
        {
            juce::MemoryBlock trailer (leading + sizeFieldBytes, true);
            trailer.append (privateDataMagic, magicSize);

            host.setHostState (withComponentState (good, withPrivateDataSize (trailer, size)));
            EXPECT_GT (host.run (12), playing);
            EXPECT_EQ (torvelPart (componentState (host.hostState())), before);
        }
    }
}

//==============================================================================
// The blocks of a whole take, counted on the thread that calls processBlock: the host's
// side of the call and the plug-in's process, down to TORVEL's processBlock.
TEST (Vst3Host, RunsItsBlocksWithoutTouchingTheHeap)
{
    HostedTorvel host;
    // The host's first block after prepare grows its own channel lists (16 allocations and
    // 8 frees in JUCE's VST3PluginInstance::processAudio, none in the plug-in): not counted.
    host.run (1, guitar);

    constexpr int idleBlocks = 64, loopBlocks = 24, playBlocks = 64;
    constexpr int numBlocks = idleBlocks + (2 + loopBlocks + 2) + playBlocks;

    AllocationTrap::reset();
    host.run (idleBlocks, guitar, true);
    host.recordLoop (loopBlocks, true);
    const auto peak = host.run (playBlocks, silence, true);
    AllocationTrap::disarm();

    ASSERT_GT (peak, playing);

    std::printf ("VST3 blocks through JUCE's host: %d blocks, %d allocations, %d frees (%.2f and %.2f per block)\n",
                 numBlocks, AllocationTrap::allocations(), AllocationTrap::frees(),
                 AllocationTrap::allocations() / (double) numBlocks, AllocationTrap::frees() / (double) numBlocks);

    EXPECT_EQ (AllocationTrap::allocations(), 0);
    EXPECT_EQ (AllocationTrap::frees(), 0);
}

//==============================================================================
// Each run gets a home folder of its own, so that nothing the host or the plug-in keeps
// there is read from or left in the user's. Nothing here opens a window, so neither JUCE
// connects to whatever display the caller has.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::unsetenv ("DISPLAY");

    char home[] = "/tmp/torvel-vst3-host-XXXXXX";

    if (::mkdtemp (home) == nullptr)
        return 2;

    ::setenv ("HOME", home, 1);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    juce::File (home).deleteRecursively();
    return result;
}
