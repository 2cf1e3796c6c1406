/*
 * Drives the looper processor through saving, loading and exporting its loops, and compares what
 * comes out with known sample patterns. Most state tests build a snapshot of the lanes, turn it
 * into a state block, load that into a fresh rig and run audio blocks until the restore has
 * finished. A load leaves a packet pending, the next audio block swaps it in and retires it, and a
 * timer callback frees it, so the order of load, block and timer calls matters throughout. The
 * reader tests forge damaged blocks and check that a refusal changes nothing. The export tests
 * write a lane as WAV and read it back with the external sox tools.
 */
#include <gtest/gtest.h>

#include "FileFixtures.h"
#include "StateFixtures.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace torvel::state;

namespace StateFormat
{
    // For gtest's messages: the reason rather than the enum's bytes.
    static void PrintTo (Refusal refusal, std::ostream* os)
    {
        *os << (refusal == Refusal::none ? juce::String ("accepted") : describe (refusal));
    }
}

namespace
{
    using Lengths = std::array<int, LoopEngine::numLanes>;

    // The cast drops any fraction of a frame. The reader cases use the result as the largest
    // accepted count at the stored rate, with one more being refused, and the 384 kHz test expects
    // the engine's capacity to equal it.
    int limitAt (double rate)
    {
        return (int) (rate * maxLoopSeconds);
    }

    bool anyLanePlaying (const LoopEngine& engine)
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            if (engine.viewLane (lane).isPlaying())
                return true;

        return false;
    }

    // Compares with exactly zero, so even a tiny residue counts as sound. A restore in progress
    // has to produce true silence, not merely something inaudible.
    bool blockIsSilent (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (buffer.getMagnitude (ch, 0, buffer.getNumSamples()) != 0.0f)
                return false;

        return true;
    }

    /** Every parameter's plain value by id, as numbers (the text form may differ). */
    std::map<juce::String, double> parameterValues (const juce::String& xml)
    {
        // A text that does not parse leaves the map empty. Where an id occurs twice, the later
        // element overwrites the earlier one.
        std::map<juce::String, double> values;

        if (auto root = juce::parseXML (xml))
            for (auto* child : root->getChildIterator())
                values[child->getStringAttribute ("id")] = child->getDoubleAttribute ("value");

        return values;
    }

    // Returns the text of the first element with that id, unlike parameterValues, which ends up
    // with the last. The result is an empty string if the text does not parse or has no such id,
    // and a caller that turns it into a number then gets 0.
    juce::String parameterValue (const juce::String& xml, const juce::String& id)
    {
        if (auto root = juce::parseXML (xml))
            for (auto* child : root->getChildIterator())
                if (child->getStringAttribute ("id") == id)
                    return child->getStringAttribute ("value");

        return {};
    }

    /** Empty elements nested `depth` deep: a small text that a recursive parser cannot take. */
    std::string deepXml (int depth)
    {
        // All opening tags come first and all closing tags after, so the elements nest instead of
        // following one another. A depth of 2 gives <a><a></a></a>, and a depth of 30,000 gives
        // 60,000 tags.
        std::string xml;

        for (int i = 0; i < depth; ++i)
            xml += "<a>";

        for (int i = 0; i < depth; ++i)
            xml += "</a>";

        return xml;
    }

    /** Unknown empty elements that bring the text's number of tags to `total`. */
    std::string extraTags (const std::string& xml, int total)
    {
        // Tags are counted by their '<', so an element with a separate closing tag counts as two,
        // while a self-closing one counts as one. The count has to follow the rule that the limit
        // of 1,024 tags is checked against, or the two boundary cases would miss it.
        const auto existing = (int) std::count (xml.begin(), xml.end(), '<');
        std::string extra;

        // Each added element holds one '<'. A text with 200 tags and a total of 1,024 gets 824 of
        // them; one that already has the total or more gets an empty string.
        for (int i = existing; i < total; ++i)
            extra += "<x/>";

        return extra;
    }

    //==============================================================================
    struct WavFile
    {
        int channels = 0;
        int bits = 0;
        double rate = 0.0;
        // The -1 stands for a value not read yet. readWithSox overwrites it, and a soxi that
        // cannot be started gives an empty text and therefore 0 frames.
        juce::int64 frames = -1;
        juce::String encoding;
        // One entry per frame, left then right, as fractions of full scale.
        std::vector<std::array<double, 2>> samples;
    };

    juce::String runTool (const juce::StringArray& command)
    {
        juce::ChildProcess child;

        // A tool that cannot be started and one that prints nothing both give an empty string, so
        // callers see a failure as zeros, an empty encoding or an empty sample list.
        if (! child.start (command, juce::ChildProcess::wantStdOut))
            return {};

        // The output is read before waiting for the end. A sample dump can be far larger than a
        // pipe's buffer, and a child blocked on a full pipe would not exit while nobody reads it.
        const auto output = child.readAllProcessOutput();
        child.waitForProcessToFinish (60000);
        return output.trim();
    }

    /** Reads a WAV file with sox, which shares no code with the writer under test. */
    WavFile readWithSox (const juce::File& file)
    {
        const auto path = file.getFullPathName();
        WavFile wav;
        wav.channels = runTool ({ "soxi", "-c", path }).getIntValue();
        wav.bits = runTool ({ "soxi", "-b", path }).getIntValue();
        wav.rate = runTool ({ "soxi", "-r", path }).getDoubleValue();
        wav.frames = runTool ({ "soxi", "-s", path }).getLargeIntValue();
        wav.encoding = runTool ({ "soxi", "-e", path });

        // The dat format is plain text with one line per frame: the time in seconds, then one
        // value per channel. This gives the samples without any WAV parsing here.
        juce::StringArray lines;
        lines.addLines (runTool ({ "sox", path, "-t", "dat", "-" }));

        for (const auto& line : lines)
        {
            // Lines starting with a semicolon are the format's header, giving the rate and the
            // channel count, and hold no samples.
            if (line.trimStart().startsWithChar (';') || line.trim().isEmpty())
                continue;

            const auto tokens = juce::StringArray::fromTokens (line, " ", "");
            // The columns are padded with several spaces, and splitting at single spaces yields
            // empty tokens between them. Dropping those makes the column indexes fixed.
            juce::StringArray values;

            for (const auto& t : tokens)
                if (t.isNotEmpty())
                    values.add (t);

            // Column 0 is the time, so the channels are columns 1 and 2. A mono file would have
            // two columns and add no samples, which the callers notice by the sample count.
            if (values.size() >= 3)
                wav.samples.push_back ({ values[1].getDoubleValue(), values[2].getDoubleValue() });
        }

        return wav;
    }

    /** What a clip sample becomes in a 24-bit file: clipped to full scale, then quantised. */
    void expectStoredAs24Bit (double stored, float sample)
    {
        // One step of a signed 24-bit sample is 1/2^23. The codes run from -8388608 to 8388607, so
        // -1.0 can be stored exactly, while +1.0 and anything louder ends one step below full
        // scale. Between those ends, 1.5 steps of tolerance accept a writer that rounds as well as
        // one that truncates.
        constexpr double step = 1.0 / 8388608.0;

        if (sample >= 1.0f)
            EXPECT_NEAR (stored, 1.0 - step, 1.0e-9);
        else if (sample <= -1.0f)
            EXPECT_NEAR (stored, -1.0, 1.0e-9);
        else
            EXPECT_NEAR (stored, sample, 1.5 * step);
    }

    // An empty answer from runTool can also mean that the tool printed nothing to standard output.
    // The look at the usual install path covers that case.
    bool soxIsInstalled()
    {
        return runTool ({ "soxi", "-h" }).isNotEmpty() || juce::File ("/usr/bin/soxi").existsAsFile();
    }

    /** Records `count` frames of a known input into the selected lane and closes the phrase. */
    std::vector<std::array<float, 2>> recordPhrase (Rig& rig, int count)
    {
        // Holds what was fed in, frame by frame, so that a caller can compare a recording or an
        // export with it.
        std::vector<std::array<float, 2>> input;
        auto& p = rig.processor;
        // With sync off the phrase keeps the length that was played. The round-trip test relies on
        // this: it records 2,048 frames over a bank whose sync length is 5,000 and expects 2,048.
        p.setParameterValue ("sync", 0.0f);
        p.enqueue (Command::pedal (Action::record));

        const auto blockSize = rig.buffer.getNumSamples();

        // Whole blocks are played, so count should be a multiple of the rig's block size. With
        // blocks of 80, 10,000 frames take exactly 125 blocks, whereas a count of 100 would record
        // 160. The buffer is filled anew for each block because processBlock works in place and
        // leaves its output there.
        for (int done = 0; done < count; done += blockSize)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                // The first argument, 7, lies above the highest lane index, 5, so the phrase does
                // not ask for the pattern of a lane that a test bank fills.
                const std::array<float, 2> frame { 0.9f * patternSample (7, 0, done + i), 0.9f * patternSample (7, 1, done + i) };
                rig.buffer.setSample (0, i, frame[0]);
                rig.buffer.setSample (1, i, frame[1]);
                input.push_back (frame);
            }

            p.processBlock (rig.buffer, rig.midi);
        }

        // The closing command is merely queued here. The block after it lets the engine act on it,
        // and none of that block's frames join the phrase, so the lane is exactly as long as the
        // input.
        p.enqueue (Command::pedal (Action::record));
        rig.block();
        return input;
    }
}

//==============================================================================
TEST (StateRoundTrip, SameRateRestoresEveryLaneExactlyAndRestartsThemTogether)
{
    Rig source (48000.0);
    // The list gives the frames per lane and the last argument the sync length. Lanes 1 and 5 are
    // empty; lane 5 is left free for the live recording below.
    auto bank = patternBank (48000.0, { 5000, 0, 12000, 1300, 9000, 0 }, 5000);
    bank.clips[3].cloneOf = 2;
    // Samples up to 4.0 in either direction are legal in a lane and have to survive the state
    // unchanged. Opposite signs in different channels and at different indexes would also show
    // swapped channels.
    bank.clips[0].left[10] = 4.0f;
    bank.clips[0].right[11] = -4.0f;
    source.install (bank);
    source.restore();

    // One lane recorded live on top of the restored ones.
    source.processor.enqueue (Command::select (5));
    // The phrase goes to the lane selected just before. The bank is already restored by then, so
    // the saved state mixes restored and recorded audio.
    recordPhrase (source, 2048);
    source.processor.setParameterValue ("l3_echo", 0.5f);
    ASSERT_EQ (source.engine().viewLane (5).length(), 2048);

    // The capture and the save follow each other with no audio block between them, so both
    // describe the same loops and expected can stand for what the state holds.
    const auto expected = source.processor.capture();
    const auto state = source.save();

    // A block size shorter than every filled lane makes the positions after one block easy to
    // predict.
    constexpr int blockSize = 100;
    Rig target (48000.0, blockSize);
    target.load (state);
    ASSERT_EQ (target.processor.getRejectedStates(), 0);
    // The parameters are compared as numbers by id, and the changed l3_echo makes sure that they
    // are not all at their defaults.
    EXPECT_EQ (parameterValues (target.parameterXml()), parameterValues (source.parameterXml()));

    int blocks = 0;

    while (target.processor.isRestoring())
    {
        target.block();
        ++blocks;

        // A bank that went in over several blocks would have to keep the lanes stopped and the
        // output silent until it was complete. When it goes in at the first block, the flag is
        // already down here and these checks are passed over.
        if (target.processor.isRestoring())
        {
            ASSERT_FALSE (anyLanePlaying (target.engine())) << "block " << blocks;
            ASSERT_TRUE (blockIsSilent (target.buffer)) << "block " << blocks;
        }
    }

    // The whole bank goes in at the start of the first block.
    EXPECT_EQ (blocks, 1);

    const auto& engine = target.engine();
    EXPECT_EQ (firstLaneDiffering (engine, expected), -1);
    // The stored sync length is kept; neither the longest lane, at 12,000, nor the new recording,
    // at 2,048, replaces it.
    EXPECT_EQ (engine.getSyncLength(), 5000);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        const auto view = engine.viewLane (lane);

        if (view.length() > 0)
        {
            // The lanes start from 0 in the very block that installs them, so after 100 frames
            // each filled lane stands at 100 % length. The shortest has 1,300 frames, so all of
            // them stand at 100. Unequal positions would mean that the lanes no longer run
            // together.
            EXPECT_EQ (view.readPosition(), (double) (blockSize % view.length())) << "lane " << lane;
            EXPECT_EQ (view.writePosition(), blockSize % view.length()) << "lane " << lane;
        }
    }
}

TEST (StateRoundTrip, StateAt96kHzReadAt48kHzHalvesEveryLaneAndTheSyncLength)
{
    Rig source (96000.0);
    // Odd and very short lengths are chosen so that halving leaves a fraction that has to be
    // rounded.
    const auto bank = patternBank (96000.0, { 1001, 2000, 0, 3, 1, 4097 }, 2001);
    source.install (bank);
    source.restore();

    Rig target (48000.0);
    target.load (source.save());
    ASSERT_EQ (target.processor.getRejectedStates(), 0);
    target.restore();

    const auto& engine = target.engine();
    // Halves round up: 1,001 frames give 500.5 and thus 501, 3 give 2, and 4,097 give 2,049. A
    // single frame stays one frame instead of vanishing. The sync length follows the same rule,
    // from 2,001 to 1,001.
    const Lengths halved { 501, 1000, 0, 2, 1, 2049 };
    EXPECT_EQ (engine.getSyncLength(), 1001);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto& clip = bank.clips[(size_t) lane];
        const auto view = engine.viewLane (lane);
        ASSERT_EQ (view.length(), halved[(size_t) lane]);
        EXPECT_EQ (view.isPlaying(), clip.playing);

        // At half the rate every target sample lands exactly on a stored one.
        const auto n = (int) clip.left.size();

        for (int j = 0; j < view.length(); ++j)
        {
            // Target frame j reads stored frame 2j, and the clamp states the rule that positions
            // past the end hold the last frame. For 1,001 stored frames the last target frame is j
            // = 500, which reads index 1,000, the last one.
            const auto i = std::min (n - 1, 2 * j);
            ASSERT_EQ (view.left()[(size_t) j], clip.left[(size_t) i]) << j;
            ASSERT_EQ (view.right()[(size_t) j], clip.right[(size_t) i]) << j;
        }
    }
}

TEST (StateRoundTrip, StateAt44100HzReadAt48kHzResamplesEveryLaneToTheNewRate)
{
    // One second of audio, so the converted lane must have exactly 48,000 frames.
    constexpr int stored = 44100;
    LoopEngine::Snapshot bank;
    bank.sampleRate = 44100.0;
    bank.syncLength = stored;
    bank.clips[0].left.resize (stored);
    bank.clips[0].right.resize (stored);

    for (int i = 0; i < stored; ++i)
    {
        // A straight ramp can be predicted at fractional positions, because interpolating between
        // neighbours gives a point on the same line. The right channel falls at half the slope, so
        // exchanged channels would not pass.
        bank.clips[0].left[(size_t) i] = (float) i / (float) stored;
        bank.clips[0].right[(size_t) i] = -0.5f * (float) i / (float) stored;
    }

    Rig source (44100.0);
    source.install (bank);
    source.restore();

    Rig target (48000.0);
    target.load (source.save());
    target.restore();

    const auto view = target.engine().viewLane (0);
    ASSERT_EQ (view.length(), 48000);
    EXPECT_EQ (target.engine().getSyncLength(), 48000);

    // A ramp stays a ramp; the last target samples hold the last stored one.
    for (int j = 0; j < view.length(); ++j)
    {
        // h is the position in stored frames that target frame j falls on. Frame 24,000 falls on
        // 22,050. The last frame, 47,999, would fall on about 44,099.08, past the last stored
        // index, and is held at 44,099.
        const auto h = std::min (44100.0 * j / 48000.0, (double) (stored - 1));
        ASSERT_NEAR (view.left()[(size_t) j], h / stored, 1.0e-6) << j;
        ASSERT_NEAR (view.right()[(size_t) j], -0.5 * h / stored, 1.0e-6) << j;
    }
}

TEST (StateRoundTrip, ClipLongerThanCapacityAfterConversionIsCutAtCapacity)
{
    constexpr int stored = 1400000;  // 31.7 s once converted to 48 kHz
    LoopEngine::Snapshot bank;
    bank.sampleRate = 44100.0;
    bank.clips[1].left.resize (stored);
    bank.clips[1].right.resize (stored);

    for (int i = 0; i < stored; ++i)
    {
        bank.clips[1].left[(size_t) i] = (float) i * 1.0e-6f;
        bank.clips[1].right[(size_t) i] = 0.25f;
    }

    Rig rig (48000.0);
    // The bank goes in through install and not through a state block, since the reader would
    // refuse it: at 44.1 kHz the 30-second limit is 1,323,000 frames and this clip has 1,400,000.
    rig.install (bank);
    rig.restore();

    const auto& engine = rig.engine();
    const auto view = engine.viewLane (1);
    ASSERT_EQ (engine.getCapacity(), 1440000);
    // Conversion alone would give about 1,523,810 frames. What lies beyond the capacity of
    // 1,440,000 is dropped.
    EXPECT_EQ (view.length(), engine.getCapacity());
    // The snapshot sets no sync length, so it comes from the one filled lane, and from its length
    // after the cut.
    EXPECT_EQ (engine.getSyncLength(), engine.getCapacity());

    const auto last = engine.getCapacity() - 1;
    // The last kept frame, 1,439,999, falls on stored position 1,322,999.08, which the ramp turns
    // into about 1.323. This shows that the clip was cut at its end and not squeezed to fit. The
    // tolerance leaves room for float rounding at that size.
    EXPECT_NEAR (view.left()[(size_t) last], 44100.0 * last / 48000.0 * 1.0e-6, 1.0e-5);
    EXPECT_EQ (view.right()[(size_t) last], 0.25f);
}

TEST (StateRoundTrip, SyncLengthThatConvertsToZeroIsTakenFromTheFirstNonEmptyLane)
{
    struct Case
    {
        const char* name;
        Lengths lengths;
        int expectedSync;
    };
    // From 384 kHz to 48 kHz lengths shrink by 8. The stored sync length of 3 becomes 0.375 and
    // rounds to 0, so the first lane with audio decides: 800 frames become 100. Lane 2, with 200
    // after conversion, must not be picked. With no audio at all the sync length stays 0.
    const Case cases[] { { "lanes 1 and 2 hold audio", { 0, 800, 1600, 0, 0, 0 }, 100 },
                         { "every lane empty", { 0, 0, 0, 0, 0, 0 }, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig (48000.0);
        rig.load (writeState (fieldsOf (patternBank (384000.0, c.lengths, 3), defaultParameterXml())));
        ASSERT_EQ (rig.processor.getRejectedStates(), 0);
        rig.restore();
        EXPECT_EQ (rig.engine().getSyncLength(), c.expectedSync);
        // The published copy of the sync length must agree with the engine's own value after a
        // restore.
        EXPECT_EQ (rig.engine().getPublishedSyncLength(), c.expectedSync);
    }
}

TEST (StateRoundTrip, NonFiniteSamplesAreRestoredAsSilenceAndLoudOnesClampedTo4)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    auto bank = patternBank (48000.0, { 0, 2000, 0, 0, 0, 0 }, 0);
    auto& left = bank.clips[1].left;
    auto& right = bank.clips[1].right;

    struct Case
    {
        size_t index;
        float stored;
        float restored;
    };
    // Finite samples are clamped to 4.0 with their sign kept, and 3.5 passes unchanged. Infinity
    // is not treated as a very loud sample: it becomes 0, just as NaN does.
    const Case cases[] { { 100, 5.0f, 4.0f }, { 101, -7.5f, -4.0f }, { 102, 3.5f, 3.5f }, { 110, nan, 0.0f }, { 112, inf, 0.0f }, { 114, -inf, 0.0f } };

    for (const auto& c : cases)
        left[c.index] = right[c.index] = c.stored;

    Rig rig (48000.0);
    // The bad samples travel through a written state block, and the block has to be accepted.
    // Repairing them is part of loading and no reason for a refusal.
    rig.load (writeState (fieldsOf (bank, defaultParameterXml())));
    ASSERT_EQ (rig.processor.getRejectedStates(), 0);
    rig.restore();

    const auto view = rig.engine().viewLane (1);
    ASSERT_EQ (view.length(), 2000);

    for (const auto& c : cases)
    {
        EXPECT_EQ (view.left()[c.index], c.restored) << c.index;
        EXPECT_EQ (view.right()[c.index], c.restored) << c.index;
    }

    // The condition is written as "at most 4" inside ASSERT_TRUE because a comparison with NaN is
    // false, so a NaN left anywhere in the lane fails here too.
    for (int i = 0; i < view.length(); ++i)
        ASSERT_TRUE (std::abs (view.left()[(size_t) i]) <= 4.0f && std::abs (view.right()[(size_t) i]) <= 4.0f) << i;

    // The neighbour of the altered samples keeps its value, so the repair works sample by sample.
    EXPECT_EQ (view.left()[103], left[103]);
}

TEST (StateRoundTrip, FullBankAt384kHzIsWrittenReadAndRestoredWhole)
{
#if TORVEL_SANITIZED
    GTEST_SKIP() << "A full bank at 384 kHz moves about 2 GB through zlib; too slow under sanitizers, run in the Release suite";
#else
    constexpr double rate = 384000.0;
    constexpr int blockSize = 16;
    juce::MemoryBlock state;
    // Both full and the state block are declared outside the inner scope because the target half
    // needs them after the source rig is gone.
    int full = 0;

    {
        // The scope destroys the source rig before the target is created. Six lanes of two
        // channels with 11,520,000 float samples each come to about 553 MB, and two rigs would
        // need that twice, besides the block itself.
        Rig source (rate, blockSize);
        full = source.engine().getCapacity();
        ASSERT_EQ (full, limitAt (rate));

        auto bank = patternBank (rate, { full, full, full, full, full, full }, full);
        bank.clips[4].cloneOf = 3;
        // Moving the bank avoids another full copy of the audio in the test itself.
        source.install (std::move (bank));
        source.restore();
        // The restore is over, so this tick frees the retired packet and the held snapshot before
        // saving needs memory of its own.
        source.processor.timerCallback();
        state = source.save();
    }

    // More than the old 300,000,000-byte limit and within the new one.
    EXPECT_GT (state.getSize(), (size_t) 300000000);
    EXPECT_LE ((juce::int64) state.getSize(), StateFormat::maxBytes);

    Rig target (rate, blockSize);
    target.load (state);
    // The block is released as soon as it is loaded. The restore then works from the decoded
    // snapshot.
    state.reset();
    ASSERT_EQ (target.processor.getRejectedStates(), 0);
    target.restore();

    const auto& engine = target.engine();
    EXPECT_EQ (engine.getSyncLength(), full);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto view = engine.viewLane (lane);
        ASSERT_EQ (view.length(), full);
        EXPECT_EQ (view.isPlaying(), lane % 2 == 0);
        EXPECT_EQ (view.cloneOf(), lane == 4 ? 3 : -1);

        for (int i = 0; i < full; ++i)
        {
            // A plain comparison replaces an EXPECT per sample, which would run over 69 million
            // times. FAIL leaves the test at the first difference, so a broken lane does not flood
            // the log.
            if (view.left()[(size_t) i] != patternSample (lane, 0, i) || view.right()[(size_t) i] != patternSample (lane, 1, i))
                FAIL() << "sample " << i << " differs";
        }
    }
#endif
}

//==============================================================================
TEST (StateReader, RejectsEveryMalformedBlockAndKeepsParametersLoopsAndTheRestoreInFlight)
{
    const auto defaults = defaultParameterXml();
    constexpr double baseRate = 44100.0;
    // The limit follows the stored rate and not the rate of the rig: 30 seconds at 44.1 kHz are
    // 1,323,000 frames.
    const auto L = limitAt (baseRate);

    // The block under test would set "dry" to 0.3 and lanes 0, 2 and 5.
    auto base = fieldsOf (patternBank (baseRate, { 300, 0, 200, 0, 0, 100 }, 300), withParameterValue (defaults, "dry", "0.3"));
    base.lanes[2].cloneOf = 0;

    // Spaces before the closing tag lengthen the text without changing its meaning, so the size
    // alone decides the verdict. The wanted size must not be below the present one, because the
    // difference is unsigned.
    const auto padXmlTo = [] (std::string xml, size_t bytes)
    {
        const auto close = xml.rfind ("</TORVEL>");
        xml.insert (close, bytes - xml.size(), ' ');
        return xml;
    };

    // The record announces count as given, while the sample arrays stop at zero length. A count of
    // -1 therefore writes a header with a negative number and no samples after it.
    const auto zeroLane = [] (int count)
    {
        LaneRecord record;
        record.count = count;
        record.left.assign ((size_t) std::max (0, count), 0.0f);
        record.right.assign ((size_t) std::max (0, count), 0.0f);
        return record;
    };

    // Pads a valid block with zero bytes up to the wanted size. The reader accepts this at exactly
    // the limit, so bytes after the compressed stream do no harm and one byte more is refused for
    // its size alone. The base is captured by value, with lane 2 already marked as a clone of lane
    // 0.
    const auto withLimit = [base] (size_t bytes)
    {
        const auto state = writeState (base);
        juce::MemoryBlock block (bytes, true);
        block.copyFrom (state.getData(), 0, state.getSize());
        return block;
    };

    using Forge = std::function<void (StateFields&)>;
    using Refusal = StateFormat::Refusal;
    // A case normally edits a fresh copy of the base fields through forge, and the loop writes the
    // block from them. If raw is set, it supplies the whole block and forge is not called, which
    // is why forge may be empty there.
    struct Case
    {
        const char* name;
        Forge forge;
        Refusal refusal;  // none: accepted
        // The size told to the reader in place of the block's own. With 0 or 7 the block behind
        // the pointer is still valid and complete, so the stated size must be what counts.
        std::optional<int> passedSize {};
        // Builds the block when its case runs, so blocks as large as the limit exist one at a
        // time.
        std::function<juce::MemoryBlock()> raw {};
    };

    // NaN compares false with both ends of a range, so a check that looks for values below or
    // above the limits would let it through. The rate cases cover that as well as infinity.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();

    // Limits come as pairs of the last accepted and the first refused value, such as rates 8000
    // and 7999.9 or 1,024 and 1,025 tags. A cut inside a header field is reported as that field, a
    // cut inside samples as cutShort. Parameter values are judged as floats: 1e-400 shrinks to
    // zero and passes, 3.4028234e38 still fits, and -1e39 is refused. Text that is no number, or a
    // missing value, is accepted. Several texts are harmless to look at but must be refused before
    // an XML parser sees them, such as entities and overlong UTF-8.
    const std::vector<Case> cases {
        { "the valid block itself", [] (StateFields&) {}, Refusal::none },
        { "empty block", [] (StateFields&) {}, Refusal::size, 0 },
        { "seven bytes", [] (StateFields&) {}, Refusal::size, 7 },
        { "one byte above the limit", {}, Refusal::size, {}, [&]
          { return withLimit ((size_t) StateFormat::maxBytes + 1); } },
        { "exactly the limit", {}, Refusal::none, {}, [&]
          { return withLimit ((size_t) StateFormat::maxBytes); } },
        { "magic TRV2", [] (StateFields& s)
          { s.magic = stateMagic + 1; },
          Refusal::magic },
        { "magic in the wrong byte order", [] (StateFields& s)
          { s.magic = (int) juce::ByteOrder::swap ((juce::uint32) stateMagic); },
          Refusal::magic },
        { "version 0", [] (StateFields& s)
          { s.version = 0; },
          Refusal::version },
        { "version 2", [] (StateFields& s)
          { s.version = 2; },
          Refusal::version },
        { "rate 7999.9", [] (StateFields& s)
          { s.sampleRate = 7999.9; },
          Refusal::sampleRate },
        { "rate 8000", [] (StateFields& s)
          { s.sampleRate = 8000.0; },
          Refusal::none },
        { "rate 384000", [] (StateFields& s)
          { s.sampleRate = 384000.0; },
          Refusal::none },
        { "rate 384000.1", [] (StateFields& s)
          { s.sampleRate = 384000.1; },
          Refusal::sampleRate },
        { "rate NaN", [nan] (StateFields& s)
          { s.sampleRate = nan; },
          Refusal::sampleRate },
        { "rate infinite", [inf] (StateFields& s)
          { s.sampleRate = inf; },
          Refusal::sampleRate },
        { "sync length -1", [] (StateFields& s)
          { s.syncLength = -1; },
          Refusal::syncLength },
        { "sync length L", [L] (StateFields& s)
          { s.syncLength = L; },
          Refusal::none },
        { "sync length L + 1", [L] (StateFields& s)
          { s.syncLength = L + 1; },
          Refusal::syncLength },
        { "sample count L", [=] (StateFields& s)
          { s.lanes[1] = zeroLane (L); },
          Refusal::none },
        { "sample count L + 1", [=] (StateFields& s)
          { s.lanes[1] = zeroLane (L + 1); },
          Refusal::laneRecord },
        { "sample count -1", [=] (StateFields& s)
          { s.lanes[1] = zeroLane (-1); },
          Refusal::laneRecord },
        { "clone-of -2", [] (StateFields& s)
          { s.lanes[3].cloneOf = -2; },
          Refusal::laneRecord },
        { "clone-of 6", [] (StateFields& s)
          { s.lanes[3].cloneOf = 6; },
          Refusal::laneRecord },
        { "clone-of 5", [] (StateFields& s)
          { s.lanes[3].cloneOf = 5; },
          Refusal::none },
        { "XML size 0", [] (StateFields& s)
          { s.xmlSize = 0; },
          Refusal::xmlSize },
        { "XML of 2,000,000 bytes", [=] (StateFields& s)
          { s.xml = padXmlTo (s.xml, 2000000); },
          Refusal::none },
        { "XML of 2,000,001 bytes", [=] (StateFields& s)
          { s.xml = padXmlTo (s.xml, 2000001); },
          Refusal::xmlSize },
        { "XML that does not parse", [] (StateFields& s)
          { s.xml = s.xml.substr (0, s.xml.size() - 12); },
          Refusal::notParameters },
        { "text that is not XML", [] (StateFields& s)
          { s.xml = "loops"; },
          Refusal::unsafeXml },
        { "XML nested 30,000 deep", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), deepXml (30000)); },
          Refusal::unsafeXml },
        { "XML of 1,024 tags", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), extraTags (s.xml, 1024)); },
          Refusal::none },
        { "XML of 1,025 tags", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), extraTags (s.xml, 1025)); },
          Refusal::unsafeXml },
        { "XML not valid UTF-8", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l4_rate", "1.5").toStdString(); s.xml.replace (s.xml.find ("\"1.5\""), 5, "\"1\xc3" "5\""); },
          Refusal::unsafeXml },
        { "XML ending in half a UTF-8 character", [] (StateFields& s)
          { s.xml = s.xml.substr (0, s.xml.find ("value=\"") + 7) + "\xc8"; },
          Refusal::unsafeXml },
        { "XML with a self-referencing entity", [] (StateFields& s)
          { s.xml = "<?xml version=\"1.0\"?><!DOCTYPE TORVEL [ x x x x x x x x x x <!ENTITY e \"<a>&e;</a>\"> ]><TORVEL>&e;</TORVEL>"; },
          Refusal::unsafeXml },
        { "XML with a comment", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<!-- loops -->"); },
          Refusal::unsafeXml },
        { "XML with an instruction before text", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<?"
                                                     "?>A"); },
          Refusal::unsafeXml },
        { "XML with an overlong UTF-8 tag name", [] (StateFields& s)
          { s.xml.replace (s.xml.find ("<PARAM id=\"dry\""), 6, "<PAR\xc1\xb2"); },
          Refusal::unsafeXml },
        { "XML with an overlong NUL", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<X v=\"\xc0\x80\"/>"); },
          Refusal::unsafeXml },
        { "XML with a UTF-16 surrogate", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<X v=\"\xed\xa0\x80\"/>"); },
          Refusal::unsafeXml },
        { "XML with a code point above U+10FFFF", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<X v=\"\xf4\x90\x80\x80\"/>"); },
          Refusal::unsafeXml },
        { "XML with a NUL byte", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), std::string ("<X v=\"\0\"/>", 8)); },
          Refusal::unsafeXml },
        { "XML with the largest code point", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<X v=\"\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80\"/>"); },
          Refusal::none },
        { "XML starting with an instruction followed by text", [] (StateFields& s)
          { s.xml = "<?pi x?>text"; },
          Refusal::unsafeXml },
        { "XML with a character reference past an int", [] (StateFields& s)
          { s.xml.insert (s.xml.rfind ("</TORVEL>"), "<X v=\"&#x40000000715255737;\"/>"); },
          Refusal::unsafeXml },
        { "root element not TORVEL", [] (StateFields& s)
          { s.xml.replace (s.xml.find ("<TORVEL"), 7, "<TORVAL"); s.xml.replace (s.xml.rfind ("</TORVEL>"), 9, "</TORVAL>"); },
          Refusal::notParameters },
        { "cut in the version", [] (StateFields& s)
          { s.cut = Cut::inVersion; },
          Refusal::version },
        { "cut in the sample rate", [] (StateFields& s)
          { s.cut = Cut::inSampleRate; },
          Refusal::sampleRate },
        { "cut in the XML size", [] (StateFields& s)
          { s.cut = Cut::inXmlSize; },
          Refusal::xmlSize },
        { "cut in the XML text", [] (StateFields& s)
          { s.cut = Cut::inXml; },
          Refusal::cutShort },
        { "cut in a lane header", [] (StateFields& s)
          { s.cut = Cut::inLaneHeader; },
          Refusal::cutShort },
        { "cut in the left samples", [] (StateFields& s)
          { s.cut = Cut::inLeftSamples; },
          Refusal::cutShort },
        { "cut in the right samples", [] (StateFields& s)
          { s.cut = Cut::inRightSamples; },
          Refusal::cutShort },
        { "cut in the last, empty lane header", [] (StateFields& s)
          { s.lanes[5] = {}; s.cut = Cut::inLaneHeader; s.cutLane = 5; },
          Refusal::endMarker },
        { "cut before the end marker", [] (StateFields& s)
          { s.cut = Cut::beforeEndMarker; },
          Refusal::endMarker },
        { "cut in the zlib stream", [] (StateFields& s)
          { s.cut = Cut::inZlibStream; },
          Refusal::cutShort },
        { "end marker in the wrong byte order", [] (StateFields& s)
          { s.endMarker = (int) juce::ByteOrder::swap ((juce::uint32) stateEndMarker); },
          Refusal::endMarker },
        { "end marker 0", [] (StateFields& s)
          { s.endMarker = 0; },
          Refusal::endMarker },
        { "anchor bars cut short", [] (StateFields& s)
          { s.trailer = anchorTrailer ({ 4, 0, 2 }); },
          Refusal::cutShort },
        { "an anchor bar out of range", [] (StateFields& s)
          { s.trailer = anchorTrailer ({ 4, 0, (juce::int64) 1 << 40, 0, 0, 0 }); },
          Refusal::anchorBar },
        { "an unknown part after the end marker", [] (StateFields& s)
          { s.trailer = anchorTrailer ({ 4, 0, 0, 0, 0, 0 }, 0x4c415445); },
          Refusal::none },
        { "parameter value nan", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l2_tone", "nan").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value inf", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "output", "inf").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value -inf", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "midi3", "-inf").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value 1e999", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "1e999").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value with a ten-digit exponent", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "1E9999999999").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value of zero with a ten-digit exponent", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "0E8000000715255737").toStdString(); },
          Refusal::none },
        { "parameter value too small for a double", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "1e-400").toStdString(); },
          Refusal::none },
        { "parameter value beyond a float", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "-1e39").toStdString(); },
          Refusal::nonFiniteValue },
        { "parameter value at a float's largest", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "3.4028234e38").toStdString(); },
          Refusal::none },
        { "parameter value with spaces and a plus sign", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "  +0.5").toStdString(); },
          Refusal::none },
        { "parameter value missing", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", {}).toStdString(); },
          Refusal::none },
        { "parameter value not a number", [=] (StateFields& s)
          { s.xml = withParameterValue (s.xml, "l6_pan", "left").toStdString(); },
          Refusal::none },
    };

    // What the processor holds before each block: loops A imported, B's restore in flight.
    const auto bankA = patternBank (48000.0, { 0, 700, 0, 0, 0, 0 }, 0);
    // Bank B differs from A in its lanes and its sync length, so it is clear afterwards which of
    // the two is installed.
    const auto bankB = patternBank (48000.0, { 5000, 0, 0, 0, 900, 0 }, 900);
    // The output values -3 and -12 make the parameters of the two states differ too. The block
    // under test brings a third set with its dry value of 0.3.
    const auto stateA = writeState (fieldsOf (bankA, withParameterValue (defaults, "output", "-3")));
    const auto stateB = writeState (fieldsOf (bankB, withParameterValue (defaults, "output", "-12")));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig (48000.0);
        auto& p = rig.processor;
        // A is loaded and restored completely, while B is loaded with no audio block after it. The
        // processor thus holds playing loops and a pending packet at once, the state in which a
        // refusal could do the most damage.
        rig.load (stateA);
        rig.restore();
        rig.load (stateB);
        ASSERT_EQ (p.getRejectedStates(), 0);
        ASSERT_TRUE (p.isRestoring());

        // These four values are taken before the reader is first called, so the comparisons below
        // also show that the direct read calls leave the processor alone.
        const auto paramsBefore = rig.parameterXml();
        const auto loopsBefore = p.getEngine().snapshot();
        auto* const pendingBefore = p.getRestoreHandOff().getPendingPacket();
        // This shared pointer keeps B's snapshot alive during the case. An accepted block's new
        // snapshot therefore cannot land at the same address, and comparing the pointers tells
        // them apart reliably.
        const auto heldBefore = p.getRestoreHandOff().getHeldSnapshot();

        juce::MemoryBlock block;

        if (c.raw)
        {
            block = c.raw();
        }
        else
        {
            // Working on a copy keeps one case's damage out of the next.
            auto fields = base;
            c.forge (fields);
            block = writeState (fields);
        }

        const auto size = c.passedSize.value_or ((int) block.getSize());
        // The reader is asked directly first, because the host call below returns nothing and can
        // only show that a block was refused, not why.
        EXPECT_EQ (StateFormat::read (block.getData(), size, p.getValueTree()).refusal, c.refusal);

        // The check a restore makes before it lets any lane go gives the same verdict.
        EXPECT_EQ (StateFormat::read (block.getData(), size, p.getValueTree(), StateFormat::Samples::skip).refusal, c.refusal);

        p.setStateInformation (block.getData(), size);
        // Nothing below needs the block, and it may be as large as the limit, so it is freed
        // before the restore runs.
        block.reset();

        if (c.refusal == Refusal::none)
        {
            EXPECT_EQ (p.getRejectedStates(), 0);
            EXPECT_NEAR (parameterValue (rig.parameterXml(), "dry").getDoubleValue(), 0.3, 1.0e-6);
            // An accepted block replaces the restore that was in flight: a new snapshot is held
            // and the restore goes on with it.
            EXPECT_NE (p.getRestoreHandOff().getHeldSnapshot(), heldBefore);
            EXPECT_TRUE (p.isRestoring());
            continue;
        }

        // The count is 1 although three reads were refused, since the two direct calls to the
        // reader do not pass through the processor's counter.
        EXPECT_EQ (p.getRejectedStates(), 1);
        EXPECT_EQ (rig.parameterXml(), paramsBefore);
        EXPECT_TRUE (sameBank (p.getEngine().snapshot(), loopsBefore));
        // The pointer itself is compared: the very same packet must still be waiting, not an equal
        // one built again.
        EXPECT_EQ (p.getRestoreHandOff().getPendingPacket(), pendingBefore);
        EXPECT_EQ (p.getRestoreHandOff().getHeldSnapshot(), heldBefore);
        EXPECT_TRUE (p.isRestoring());

        // The restore that was in flight still completes with its own loops.
        rig.restore();
        EXPECT_EQ (firstLaneDiffering (p.getEngine(), bankB), -1);
        // B's stored sync length wins over its first lane, which has 5,000 frames.
        EXPECT_EQ (p.getEngine().getSyncLength(), 900);
    }
}

TEST (StateReader, KeepsOnlyKnownParametersSoNothingForeignIsWrittenBack)
{
    auto xml = withParameterValue (defaultParameterXml(), "dry", "0.3").toStdString();
    xml.replace (xml.find ("<TORVEL>"), 8, "<TORVEL note=\"kept?\">");
    // Three kinds of foreign content: an unknown id, a known id in an element of another name, and
    // an extra attribute on a genuine parameter. The attribute's value is a valid two-byte UTF-8
    // character, so the text passes the encoding check and is not refused.
    xml.insert (xml.rfind ("</TORVEL>"), "<PARAM id=\"bogus\" value=\"1\"/><OTHER id=\"output\" value=\"-1\"/><PARAM id=\"l2_echo\" value=\"0.5\" extra=\"\xc3\xa9\"/>");

    Rig rig (48000.0);
    rig.load (writeState (fieldsOf (patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0), juce::String::fromUTF8 (xml.c_str()))));
    ASSERT_EQ (rig.processor.getRejectedStates(), 0);
    // The genuine parameter still takes effect although it carries an extra attribute. l2_echo is
    // lane index 1, since the ids count lanes from 1.
    EXPECT_NEAR (rig.processor.getLaneValue (1, 3), 0.5f, 1.0e-6f);
    EXPECT_NEAR (rig.value ("dry"), 0.3f, 1.0e-6f);
    // The value stays at -6, so the -1 in the OTHER element has not reached the parameter.
    EXPECT_FLOAT_EQ (rig.value ("output"), -6.0f);

    const auto written = readState (rig.save()).xml;

    for (const auto* foreign : { "bogus", "OTHER", "note=", "extra=" })
        EXPECT_FALSE (written.contains (foreign)) << foreign;

    // Each parameter is kept once, with the value the parameter itself takes: the last one.
    auto repeated = defaultParameterXml().toStdString();
    std::string copies;

    // The copies cycle through 0.0 to 0.9, and the last one, i = 899, holds 0.9. With 900
    // self-closing tags on top of the normal ones the text is still accepted under the limit of
    // 1,024.
    for (int i = 0; i < 900; ++i)
        copies += "<PARAM id=\"dry\" value=\"0." + std::to_string (i % 10) + "\"/>";

    repeated.insert (repeated.rfind ("</TORVEL>"), copies);
    rig.load (writeState (fieldsOf (patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0), juce::String::fromUTF8 (repeated.c_str()))));
    ASSERT_EQ (rig.processor.getRejectedStates(), 0);
    EXPECT_NEAR (rig.processor.getNamedParameters().values.dry->load(), 0.9f, 1.0e-6f);

    const auto once = readState (rig.save()).xml;
    // The first and the last place where the id occurs are the same, so the saved text names it
    // once.
    EXPECT_EQ (once.indexOf ("id=\"dry\""), once.lastIndexOf ("id=\"dry\""));
    // What the processor writes has to be readable by itself, and the second pass below does it
    // again with a state that was already loaded from its own output.
    rig.load (rig.save());
    EXPECT_EQ (rig.processor.getRejectedStates(), 0);

    rig.load (rig.save());
    EXPECT_EQ (rig.processor.getRejectedStates(), 0);
}

TEST (StateReader, LoadStateSaysWhyABlockIsRefusedAndCountsItAsTheHostPathDoes)
{
    const auto xml = defaultParameterXml();
    auto fields = fieldsOf (patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0), xml);

    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto valid = writeState (fields);
    EXPECT_TRUE (p.loadState (valid.getData(), (int) valid.getSize()).wasOk());
    EXPECT_TRUE (p.isRestoring());
    rig.restore();

    // A rate of 1 Hz lies below the lowest accepted rate of 8,000, and the rest of the fields stay
    // valid.
    fields.sampleRate = 1.0;
    const auto refused = writeState (fields);
    const auto result = p.loadState (refused.getData(), (int) refused.getSize());
    EXPECT_TRUE (result.failed());
    EXPECT_EQ (result.getErrorMessage(), "its sample rate is out of range");
    EXPECT_EQ (p.getRejectedStates(), 1);
    // The earlier restore has finished, so this shows that a refused block does not start a new
    // one.
    EXPECT_FALSE (p.isRestoring());

    // A null pointer with size 0 is an ordinary refusal by size, with the same message and another
    // step of the counter.
    EXPECT_EQ (p.loadState (nullptr, 0).getErrorMessage(), StateFormat::describe (StateFormat::Refusal::size));
    EXPECT_EQ (p.getRejectedStates(), 2);
    // After both refusals the lanes still hold the loops of the first, valid block.
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0)), -1);
}

//==============================================================================
TEST (StateRestoreHandOff, SecondInstallBeforeABlockDeletesTheFirstPacketUnseen)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto xml = defaultParameterXml();
    const auto first = patternBank (48000.0, { 3000, 3000, 0, 0, 0, 0 }, 0);
    const auto second = patternBank (48000.0, { 0, 0, 0, 2500, 0, 0 }, 2500);

    rig.load (writeState (fieldsOf (first, xml)));
    // The weak pointer watches the snapshot without keeping it alive, so it can show when the last
    // owner lets go.
    const std::weak_ptr<const LoopEngine::Snapshot> firstSnapshot = p.getRestoreHandOff().getHeldSnapshot();
    rig.load (writeState (fieldsOf (second, xml)));

    // No audio block has run, so the audio thread cannot have seen the first packet. The second
    // load may therefore delete it at once, without the detour over the retired list and the
    // timer.
    EXPECT_TRUE (firstSnapshot.expired());
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    ASSERT_NE (p.getRestoreHandOff().getPendingPacket(), nullptr);
    EXPECT_TRUE (sameBank (*p.getRestoreHandOff().getPendingPacket()->snapshot, second));

    // restore returns the number of blocks it took: the surviving packet goes in with a single
    // one.
    EXPECT_EQ (rig.restore(), 1);
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), second), -1);
}

TEST (StateRestoreHandOff, ABankGoesInWithinOneBlockAndItsPacketLeavesWithTheLanesOldBuffers)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto first = patternBank (48000.0, { 10000, 10000, 0, 0, 0, 0 }, 10000);
    // Lane 0 goes from filled to empty and lane 3 from empty to filled, which exercises both ways
    // a lane's buffers can be treated.
    const auto second = patternBank (48000.0, { 0, 0, 0, 6000, 0, 0 }, 0);

    rig.install (first);
    rig.block();
    EXPECT_FALSE (p.isRestoring());
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), first), -1);
    // The addresses of the tables are kept to see later which lanes changed their storage and
    // which kept it.
    const auto* const laneZeroBuffer = &p.getEngine().viewLane (0).left().table();
    const auto* const laneThreeBuffer = &p.getEngine().viewLane (3).left().table();
    // The first bank's packet is freed here. Otherwise it would still be on the retired list and
    // the check below for a single entry would fail.
    p.timerCallback();

    rig.install (second);
    rig.block();
    EXPECT_FALSE (p.isRestoring());
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), second), -1);
    // The second bank stores a sync length of 0, so the length of its one filled lane is used.
    EXPECT_EQ (p.getEngine().getSyncLength(), 6000);

    // An empty lane keeps its table (its chunks gone); a lane that takes a loop gives its
    // old table to the packet, which only the timer drops.
    EXPECT_EQ (&p.getEngine().viewLane (0).left().table(), laneZeroBuffer);
    EXPECT_EQ (p.getEngine().viewLane (0).left().chunks(), 0);
    EXPECT_NE (&p.getEngine().viewLane (3).left().table(), laneThreeBuffer);

    const auto* const retired = p.getRestoreHandOff().getRetiredPackets();
    ASSERT_NE (retired, nullptr);
    EXPECT_EQ (retired->next, nullptr);
    // The retired packet brings back nothing for lane 0, as that lane kept its table, but it
    // carries the table that lane 3 had before the exchange.
    EXPECT_FALSE (retired->audio[0].holdsBuffers());
    EXPECT_EQ (retired->audio[3].channels[0].get(), laneThreeBuffer);

    p.timerCallback();
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getHeldSnapshot(), nullptr);
}

TEST (StateRestoreHandOff, ABankMatchesTheChunkedImportSampleForSampleAndPlaysTheSame)
{
    // The chunked import is the reference: two engines restore the same bank, one each
    // way, at a rate that converts, and then render the same blocks.
    const auto bank = patternBank (44100.0, { 9000, 0, 4000, 7001, 0, 10 }, 9000);
    // Neither engine sits in a processor here, so both ways of importing can be called directly
    // and rendered sample by sample.
    LoopEngine chunked, exchanged;
    chunked.prepare (48000.0, maxLoopSeconds, 0);
    exchanged.prepare (48000.0, maxLoopSeconds, 0);

    int lane = 0, position = 0;
    // lane and position carry the progress from call to call until importChunk reports that it is
    // done. None of the lanes is a multiple of 777 frames long, so its steps do not line up with
    // the lanes' ends.
    while (! chunked.importChunk (bank, lane, position, 777))
        chunked.refillMemory();

    std::array<LoopEngine::LaneAudio, LoopEngine::numLanes> audio;

    // The audio is converted to the engine's rate ahead of time, and installBank then takes the
    // finished buffers. This is the work that the packet carries in the processor.
    for (size_t k = 0; k < audio.size(); ++k)
        audio[k] = exchanged.makeLaneAudio (bank.clips[k], bank.sampleRate);

    exchanged.installBank (bank, audio);

    for (int k = 0; k < LoopEngine::numLanes; ++k)
    {
        SCOPED_TRACE (k);
        const auto a = chunked.viewLane (k);
        const auto b = exchanged.viewLane (k);
        ASSERT_EQ (a.length(), b.length());
        EXPECT_EQ (a.isPlaying(), b.isPlaying());
        EXPECT_EQ (a.cloneOf(), b.cloneOf());
        // The samples are compared exactly. Both ways have to round and interpolate alike, not
        // just closely.
        EXPECT_EQ (a.left().copy (a.length()), b.left().copy (a.length()));
        EXPECT_EQ (a.right().copy (a.length()), b.right().copy (a.length()));
    }

    EXPECT_EQ (chunked.getSyncLength(), exchanged.getSyncLength());

    std::array<LoopEngine::Knobs, LoopEngine::numLanes> knobs {};
    // Lanes 3 and 5 hold audio, so the reverse mode and the echo act on real material and reach
    // more of the engine's playing code.
    knobs[3].mode = MorphMode::reverse;
    knobs[5].echo = 0.5f;

    // The longest lane has about 9,796 frames after conversion, so 30,000 frames take it round
    // three times and include its wrap from end to start.
    for (int i = 0; i < 30000; ++i)
    {
        const std::array<float, 2> in { 0.1f * std::sin (0.01f * (float) i), 0.0f };
        const auto x = chunked.processReferenceSample (in, knobs);
        const auto y = exchanged.processReferenceSample (in, knobs);
        ASSERT_EQ (x.mix, y.mix) << i;
    }
}

TEST (StateRestoreHandOff, CaptureDuringARestoreReturnsTheInstalledSnapshot)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto bank = patternBank (96000.0, { 9000, 0, 4000, 0, 0, 10 }, 9000);
    rig.load (writeState (fieldsOf (bank, defaultParameterXml())));

    // Before the audio thread has seen it, and across a timer tick.
    EXPECT_TRUE (sameBank (p.capture(), bank));
    p.timerCallback();
    EXPECT_TRUE (sameBank (p.capture(), bank));

    // The same holds for a full save: the block written now reads back as the bank that was
    // loaded.
    const auto saved = readState (rig.save());
    ASSERT_TRUE (saved.ok);
    EXPECT_TRUE (sameBank (saved.bank, bank));

    rig.restore();
    const auto after = p.capture();
    // Once the restore is over, the capture comes from the engine instead, at 48 kHz and with the
    // lengths halved: 9,000 to 4,500, 4,000 to 2,000 and 10 to 5.
    EXPECT_EQ (after.sampleRate, 48000.0);
    EXPECT_EQ (after.syncLength, 4500);
    EXPECT_EQ (after.clips[0].left.size(), 4500u);
    EXPECT_EQ (after.clips[2].left.size(), 2000u);
    EXPECT_EQ (after.clips[5].left.size(), 5u);
}

TEST (StateRestoreHandOff, RateChangeDuringARestoreCarriesOverTheCompleteSnapshot)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto bank = patternBank (48000.0, { 10000, 3000, 0, 0, 7000, 0 }, 10000);
    rig.install (bank);

    // Before the audio thread took it: the packet is made again for the new rate.
    p.prepareToPlay (96000.0, testBlockSize);
    // Nothing is active, since no block has run yet, and the new packet carries the same stored
    // snapshot prepared for 96 kHz. A packet left at the old rate would play the lanes at the
    // wrong speed and length.
    EXPECT_EQ (p.getRestoreHandOff().getActivePacket(), nullptr);
    ASSERT_NE (p.getRestoreHandOff().getPendingPacket(), nullptr);
    EXPECT_TRUE (sameBank (*p.getRestoreHandOff().getPendingPacket()->snapshot, bank));
    EXPECT_EQ (p.getRestoreHandOff().getPendingPacket()->rate, 96000.0);

    rig.restore();
    const auto& engine = p.getEngine();
    EXPECT_EQ (engine.getSampleRate(), 96000.0);
    EXPECT_EQ (engine.getSyncLength(), 20000);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto& clip = bank.clips[(size_t) lane];
        const auto view = engine.viewLane (lane);
        ASSERT_EQ (view.length(), 2 * (int) clip.left.size());
        EXPECT_EQ (view.isPlaying(), clip.playing);

        // At twice the rate stored frame i lands on frame 2i. The frames between are interpolated
        // and are not compared here.
        for (size_t i = 0; i < clip.left.size(); ++i)
            ASSERT_EQ (view.left()[2 * i], clip.left[i]) << i;
    }

    // Back to the first rate while idle: the doubled lanes come back sample for sample.
    p.prepareToPlay (48000.0, testBlockSize);
    rig.restore();
    // Halving reads the even frames, which are the original ones, so going up and down again is
    // free of loss.
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), bank), -1);
    EXPECT_EQ (p.getEngine().getSyncLength(), 10000);
}

TEST (StateRestoreHandOff, PacketsAndSnapshotsAreFreedOnlyByTheTimer)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    rig.install (patternBank (48000.0, { 5000, 0, 0, 0, 0, 0 }, 0));
    // The weak pointer tells freed from merely let go: it expires when no packet or hand-off owns
    // the snapshot any longer.
    const std::weak_ptr<const LoopEngine::Snapshot> snapshot = p.getRestoreHandOff().getHeldSnapshot();

    p.timerCallback();  // before the audio thread took it: the snapshot stays held
    EXPECT_NE (p.getRestoreHandOff().getHeldSnapshot(), nullptr);

    rig.restore();
    // Twenty more blocks give the audio side ample chance to free the packet. It has to stay on
    // the retired list all the same, because freeing memory is left to the timer.
    rig.blocks (20);
    ASSERT_FALSE (p.isRestoring());
    ASSERT_NE (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets()->next, nullptr);
    EXPECT_FALSE (snapshot.expired());

    p.timerCallback();
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getHeldSnapshot(), nullptr);
    // The tick drops the packet and the held snapshot together, after which nothing owns the bank.
    EXPECT_TRUE (snapshot.expired());
}

//==============================================================================
TEST (StatePedals, PedalsAreStoredReleasedAndRestoredReleased)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    // Three pedals are held down while saving, and dry is moved as well to show that ordinary
    // parameters are stored as they are.
    p.setParameterValue ("pedal1", 1.0f);
    p.setParameterValue ("pedal4", 1.0f);
    p.setParameterValue ("pedal6", 1.0f);
    p.setParameterValue ("dry", 0.6f);

    const auto saved = readState (rig.save());
    ASSERT_TRUE (saved.ok);

    // Pedals are momentary, so a stored press would sound on loading with nobody there to release
    // it. Saving writes them as 0 and leaves the live parameters alone.
    for (int k = 0; k < Parameters::numPedals; ++k)
        EXPECT_EQ (parameterValue (saved.xml, "pedal" + juce::String (k)).getDoubleValue(), 0.0) << k;

    EXPECT_EQ (rig.value ("pedal1"), 1.0f);  // the live pedal is untouched
    EXPECT_NEAR (parameterValue (saved.xml, "dry").getDoubleValue(), 0.6, 1.0e-6);

    // A state that holds pressed pedals is read with all of them released.
    auto xml = defaultParameterXml();

    // Saving would not produce such a text, so it is built by hand, with all pedals pressed.
    // Loading has to accept it and release them.
    for (int k = 0; k < Parameters::numPedals; ++k)
        xml = withParameterValue (xml, "pedal" + juce::String (k), "1");

    Rig other (48000.0);
    other.load (writeState (fieldsOf (patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0), xml)));
    ASSERT_EQ (other.processor.getRejectedStates(), 0);

    for (int k = 0; k < Parameters::numPedals; ++k)
        EXPECT_EQ (other.value ("pedal" + juce::String (k)), 0.0f) << k;
}

//==============================================================================
TEST (WavExport, WritesTwoChannel24BitFramesAtTheSnapshotRateClippedToFullScale)
{
    ASSERT_TRUE (soxIsInstalled()) << "the export tests read WAV files back with sox (apt-get install sox)";

    LoopEngine::Snapshot bank;
    bank.sampleRate = 44100.0;
    auto& clip = bank.clips[2];
    // The values cover zero, both ends of full scale, samples beyond it and a very small one. Left
    // and right differ at each index, so exchanged channels would be noticed.
    clip.left = { 0.0f, 0.5f, -0.25f, 1.0f, 1.5f, -1.0f, -3.75f, 0.999f, 1.0e-3f, 4.0f };
    clip.right = { -0.5f, 0.125f, 2.0f, -1.5f, 0.0f, 0.75f, -0.999f, 1.0f, -4.0f, 0.3f };
    clip.playing = true;

    Rig rig (48000.0);
    // No block runs after this, so the restore is still pending when the first export is made.
    rig.install (bank);

    const TestFolder scratch { "torvel-export-test" };
    const auto file = scratch.file ("lane.wav");

    // During the restore the export is the stored clip, at its stored rate.
    ASSERT_TRUE (rig.processor.exportLane (file, 2));
    auto wav = readWithSox (file);
    EXPECT_EQ (wav.channels, 2);
    EXPECT_EQ (wav.bits, 24);
    // The encoding and the bit depth are checked apart from the samples, since a float file could
    // hold nearly the same values.
    EXPECT_EQ (wav.encoding, "Signed Integer PCM");
    EXPECT_EQ (wav.rate, 44100.0);
    EXPECT_EQ (wav.frames, (juce::int64) clip.left.size());
    ASSERT_EQ (wav.samples.size(), clip.left.size());

    for (size_t i = 0; i < clip.left.size(); ++i)
    {
        SCOPED_TRACE (i);
        expectStoredAs24Bit (wav.samples[i][0], clip.left[i]);
        expectStoredAs24Bit (wav.samples[i][1], clip.right[i]);
    }

    // Afterwards it is the engine's lane at the engine's rate, and it replaces the file;
    // the lane itself keeps its samples beyond full scale.
    rig.restore();
    const auto view = rig.engine().viewLane (2);
    // Ten frames at 44.1 kHz make 10.88 at 48 kHz, which rounds to 11.
    ASSERT_EQ (view.length(), 11);
    // Frame 10 falls on stored position 9.19, past the last index 9, and so holds that last sample
    // of 4.0. The earlier export clipped the file and not the loop.
    EXPECT_EQ (view.left()[10], 4.0f);

    ASSERT_TRUE (rig.processor.exportLane (file, 2));
    // The new rate and frame count show that the second export replaced the first file and did not
    // add to it.
    wav = readWithSox (file);
    EXPECT_EQ (wav.rate, 48000.0);
    EXPECT_EQ (wav.frames, 11);
    ASSERT_EQ (wav.samples.size(), 11u);
    expectStoredAs24Bit (wav.samples[10][0], 4.0f);
}

TEST (WavExport, EmptyLaneWritesNoFile)
{
    Rig rig (48000.0);
    rig.install (patternBank (48000.0, { 100, 0, 0, 0, 0, 0 }, 0));
    rig.restore();

    const TestFolder scratch { "torvel-export-test" };
    const auto temp = scratch.file ("lane.wav");
    // Without this check a file left over from before could be mistaken for one written by the
    // export below.
    ASSERT_FALSE (temp.exists());

    // Lane 0 holds audio and is left out. For the empty lanes the export reports false and creates
    // nothing.
    for (int lane = 1; lane < LoopEngine::numLanes; ++lane)
        EXPECT_FALSE (rig.processor.exportLane (temp, lane)) << lane;

    EXPECT_FALSE (temp.exists());
}

TEST (WavExport, CloneTargetBeingCopiedExportsItsSourceAudio)
{
    ASSERT_TRUE (soxIsInstalled()) << "the export tests read WAV files back with sox (apt-get install sox)";

    constexpr int phrase = 10000;
    // Blocks of 80 divide the phrase evenly, 125 to 10,000 frames, and are so short that the clone
    // is still being copied after one of them.
    Rig rig (48000.0, 80);
    auto& p = rig.processor;
    const auto input = recordPhrase (rig, phrase);
    ASSERT_EQ (p.getEngine().viewLane (0).length(), phrase);

    p.enqueue (Command::pedal (Action::clone));
    rig.block();
    // The rest of the test depends on this moment: the target lane exists but its own audio is not
    // complete yet.
    ASSERT_EQ (p.getEngine().getStatus (1).state.load(), LaneActivity::copying);
    ASSERT_EQ (p.getEngine().getCloneTarget(), 1);

    const auto bank = p.capture();
    // While the copy runs, the capture already shows lane 1 as a playing clone of lane 0.
    EXPECT_EQ (bank.clips[1].cloneOf, 0);
    EXPECT_TRUE (bank.clips[1].playing);

    const TestFolder scratch { "torvel-export-test" };
    const auto temp = scratch.file ("lane.wav");
    ASSERT_TRUE (p.exportLane (temp, 1));
    const auto wav = readWithSox (temp);
    // The export has the full length of the source, not just the part copied so far.
    EXPECT_EQ (wav.frames, phrase);
    ASSERT_EQ (wav.samples.size(), (size_t) phrase);

    for (int i = 0; i < phrase; ++i)
    {
        SCOPED_TRACE (i);
        expectStoredAs24Bit (wav.samples[(size_t) i][0], input[(size_t) i][0]);
        expectStoredAs24Bit (wav.samples[(size_t) i][1], input[(size_t) i][1]);

        // Stops at the first wrong frame, as one early error would otherwise be followed by
        // thousands of messages.
        if (HasFailure())
            break;
    }
}
