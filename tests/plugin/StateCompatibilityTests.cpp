// States across versions: a state written by release 0.1.1 loads unchanged, and what the
// writer writes now is one zlib stream holding the fields of the first format, read alike
// by the reader earlier versions run (a copy kept in ReferenceStateReader.h), by zlib
// itself and by JUCE's decompressor.

#include <gtest/gtest.h>

#include "FirstReleaseState.h"
#include "ReferenceStateReader.h"
#include "StateFixtures.h"
#include "plugin/ZlibStream.h"

#include <zlib.h>

#ifndef TORVEL_TEST_DATA
#error "TORVEL_TEST_DATA must name the folder of the stored states"
#endif

using namespace torvel::state;

namespace
{
    juce::MemoryBlock storedState (const char* name)
    {
        juce::MemoryBlock block;
        juce::File (TORVEL_TEST_DATA).getChildFile (name).loadFileAsData (block);
        return block;
    }

    /** The stream after the magic inflated by zlib itself, which checks the adler-32 too;
        empty unless the bytes are one whole zlib stream with nothing after it.
    */
    std::vector<unsigned char> inflateWithZlib (const juce::MemoryBlock& state, size_t expectedSize)
    {
        std::vector<unsigned char> out (expectedSize + 1);
        z_stream z {};

        if (state.getSize() < 4 || inflateInit (&z) != Z_OK)
            return {};

        z.next_in = static_cast<unsigned char*> (const_cast<void*> (state.getData())) + 4;
        z.avail_in = (uInt) (state.getSize() - 4);
        z.next_out = out.data();
        z.avail_out = (uInt) out.size();
        const auto result = inflate (&z, Z_FINISH);
        const auto whole = result == Z_STREAM_END && z.avail_in == 0;
        out.resize (z.total_out);
        inflateEnd (&z);
        return whole ? out : std::vector<unsigned char> {};
    }

    /** The payload the first format lays out for these fields, from the fixtures' own encoder. */
    std::vector<unsigned char> firstFormatPayload (const ParsedState& parsed)
    {
        auto fields = fieldsOf (parsed.bank, parsed.xml);
        const auto block = writeState (fields);
        juce::MemoryInputStream raw (static_cast<const char*> (block.getData()) + 4, block.getSize() - 4, false);
        juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);
        juce::MemoryBlock payload;
        in.readIntoMemoryBlock (payload);
        const auto* bytes = static_cast<const unsigned char*> (payload.getData());
        return { bytes, bytes + payload.getSize() };
    }

    /** How many bytes the first format's payload takes for these fields. */
    size_t payloadSize (const ParsedState& parsed)
    {
        auto size = (size_t) (4 + 8 + 4 + 4 + parsed.xml.getNumBytesAsUTF8() + 4);

        for (const auto& clip : parsed.bank.clips)
            size += 4 + 1 + 4 + (clip.left.size() + clip.right.size()) * sizeof (float);

        return size;
    }

    enum class Payload
    {
        byteForByte,
        sizeOnly
    };

    /** The new writer's bytes hold exactly the fields of the first format, in one zlib
        stream, and the reference reader takes them as today's reader does. Byte for byte,
        the payload is compared with the one the fixtures' encoder lays out.
    */
    void expectFirstFormat (const juce::MemoryBlock& state, TorvelProcessor& processor, const LoopEngine::Snapshot& bank,
                            Payload payload = Payload::byteForByte)
    {
        ASSERT_EQ ((int) juce::ByteOrder::littleEndianInt (state.getData()), stateMagic);

        const auto parsed = readState (state);
        ASSERT_TRUE (parsed.ok) << "JUCE's decompressor could not read the state to its end";
        EXPECT_EQ (parsed.endMarker, stateEndMarker);
        EXPECT_TRUE (sameBank (parsed.bank, bank));

        const auto inflated = inflateWithZlib (state, payloadSize (parsed));
        EXPECT_EQ (inflated.size(), payloadSize (parsed)) << "not one whole zlib stream of the first format's fields";

        if (payload == Payload::byteForByte)
        {
            EXPECT_EQ (inflated, firstFormatPayload (parsed));
        }

        const auto reference = torvel::reference::read (state.getData(), (int) state.getSize(), processor.getValueTree());
        const auto today = StateFormat::read (state.getData(), (int) state.getSize(), processor.getValueTree());
        ASSERT_TRUE (reference.wasAccepted()) << StateFormat::describe (reference.refusal);
        ASSERT_TRUE (today.wasAccepted()) << StateFormat::describe (today.refusal);
        EXPECT_TRUE (sameBank (*reference.contents.bank, bank));
        EXPECT_TRUE (sameBank (*today.contents.bank, bank));
        EXPECT_TRUE (reference.contents.parameters.isEquivalentTo (today.contents.parameters));
    }

    /** Every parameter's plain value: the stored setting where there is one, else its default. */
    void expectFirstReleaseSettings (TorvelProcessor& processor)
    {
        int checked = 0;

        for (auto* parameter : processor.getParameters())
        {
            auto* const ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            ASSERT_NE (ranged, nullptr);

            auto expected = ranged->convertFrom0to1 (ranged->getDefaultValue());

            for (const auto& s : torvel::firstRelease::settings)
                if (ranged->paramID == s.id)
                    expected = s.value, ++checked;

            EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (ranged->getValue()), expected) << ranged->paramID;
        }

        EXPECT_EQ (checked, (int) torvel::firstRelease::settings.size()) << "a stored setting names no parameter";
    }
}

//==============================================================================
TEST (StateCompatibility, StateWrittenByTheFirstReleaseLoadsWithEveryParameterAndSample)
{
    using namespace torvel::firstRelease;
    const auto stored = storedState ("state-0.1.1.trv");
    ASSERT_GT (stored.getSize(), 8u) << "tests/data/state-0.1.1.trv is missing";

    Rig rig (rate, blockSize);
    const auto result = rig.processor.loadState (stored.getData(), (int) stored.getSize());
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    rig.restore();
    rig.processor.timerCallback();

    expectFirstReleaseSettings (rig.processor);

    const auto expected = bank();
    EXPECT_EQ (firstLaneDiffering (rig.engine(), expected), -1);
    EXPECT_TRUE (sameBank (rig.processor.capture(), expected));

    // Saved again, it is the same bank and knobs, in the first format.
    const auto again = rig.save();
    expectFirstFormat (again, rig.processor, expected);

    Rig reloaded (rate, blockSize);
    reloaded.load (again);
    reloaded.restore();
    expectFirstReleaseSettings (reloaded.processor);
    EXPECT_EQ (firstLaneDiffering (reloaded.engine(), expected), -1);
}

TEST (StateCompatibility, StateWrittenNowIsOneZlibStreamOfTheFirstFormatsFields)
{
    // Lane lengths around the writer's 2 MB pieces: a lane's samples split between two
    // pieces, a lane header across a boundary, empty lanes and a short one.
    constexpr auto piece = (int) (ZlibStream::pieceBytes / sizeof (float));
    const std::array<int, LoopEngine::numLanes> lengths { piece / 2 - 2, 0, piece / 4 + 3, 1, 0, piece / 3 };

    Rig rig;
    rig.install (patternBank (48000.0, lengths, lengths[0]));
    rig.restore();
    rig.set ("l2_rate", 1.5f);
    rig.set ("output", -3.0f);
    rig.set ("l5_feedback", 0.25f);

    const auto state = rig.save();
    expectFirstFormat (state, rig.processor, patternBank (48000.0, lengths, lengths[0]));
}

TEST (StateCompatibility, AnchorBarsFollowTheEndMarkerWhereTheFirstReleasesReaderDoesNotLook)
{
    auto bank = patternBank (48000.0, { 900, 0, 300, 0, 0, 40 }, 300);
    bank.clips[0].anchorBar = 4;
    bank.clips[5].anchorBar = -2;

    TorvelProcessor processor;
    juce::MemoryBlock state;
    StateFormat::write (state, bank, processor.getValueTree().copyState());

    const auto reference = torvel::reference::read (state.getData(), (int) state.getSize(), processor.getValueTree());
    const auto today = StateFormat::read (state.getData(), (int) state.getSize(), processor.getValueTree());
    ASSERT_TRUE (reference.wasAccepted()) << StateFormat::describe (reference.refusal);
    ASSERT_TRUE (today.wasAccepted()) << StateFormat::describe (today.refusal);
    EXPECT_TRUE (sameBank (*today.contents.bank, bank)) << "the anchors come back";

    auto unanchored = bank;

    for (auto& clip : unanchored.clips)
        clip.anchorBar = 0;

    EXPECT_TRUE (sameBank (*reference.contents.bank, unanchored)) << "the first release reads the rest as ever";
}

TEST (StateCompatibility, FullBankIsOneZlibStreamReadByEveryReaderAndNoLargerThanLevelFiveMade)
{
#ifdef TORVEL_SANITIZED
    GTEST_SKIP() << "A full bank through three decompressors is slow under sanitizers; run in the Release suite";
#else
    Rig rig;
    const auto full = rig.engine().getCapacity();
    const auto bank = patternBank (48000.0, { full, full, full, full, full, full }, full);
    rig.install (bank);
    rig.restore();

    const auto state = rig.save();
    expectFirstFormat (state, rig.processor, bank, Payload::sizeOnly);

    Rig reloaded;
    reloaded.load (state);
    reloaded.restore();
    EXPECT_EQ (firstLaneDiffering (reloaded.engine(), bank), -1);

    // The earlier writer's zlib level 5 over a second of each lane: the size stays within 10 %.
    const std::array<int, LoopEngine::numLanes> second { 48000, 48000, 48000, 48000, 48000, 48000 };
    Rig small;
    small.install (patternBank (48000.0, second, 48000));
    small.restore();
    const auto now = small.save();
    const auto levelFive = writeState (fieldsOf (small.processor.capture(), readState (now).xml));
    EXPECT_LE ((double) now.getSize(), 1.10 * (double) levelFive.getSize());
#endif
}
