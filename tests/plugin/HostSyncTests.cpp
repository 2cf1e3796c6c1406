/*
 * Puts a looper behind a scripted host and checks that lane 1 plays from the host's bar position.
 * The fixture records a two-bar loop, and its tests then change tempo, bar, loop region or
 * transport on the host's head, run blocks and compare the lane's read position with one computed
 * from the bar. Changes to the head must come before the run that should see them. The last two
 * tests play one script into two rigs and compare the output.
 */
#include <gtest/gtest.h>

#include "HostPlayHead.h"

#include <cmath>

//==============================================================================
namespace
{
    constexpr double twoPi = 6.283185307179586;

    // The signal depends only on sample index and channel, so two rigs given the same script hear
    // the same input. Different tones left and right make swapped channels show.
    float guitar (juce::int64 n, int ch)
    {
        return (float) (0.3 * std::sin (twoPi * (ch == 0 ? 196.0 : 294.0) * (double) n / ProcessorRig::defaultRate));
    }

    /** Where a loop of `bars` bars recorded from `anchor` should be at the host's `bar`. */
    double lockedPosition (double bar, int bars, double anchor, int length)
    {
        auto into = std::fmod (bar - anchor, (double) bars);

        // fmod keeps the sign of its first argument, so a bar before the anchor comes out
        // negative: bar 0.5 with anchor 1 gives -0.5, which becomes 1.5 of two bars.
        if (into < 0.0)
            into += bars;

        // Bar 8.5 with anchor 1 is 1.5 bars into a two-bar loop, so 144000 of 192000 samples.
        return into / bars * length;
    }

    /** Distance between two read positions of a loop, round its seam. */
    double loopDistance (double a, double b, int length)
    {
        // Both positions must lie inside the loop. In 192000 samples, 191999 and 1 are 2 apart,
        // not 191998.
        const auto d = std::abs (a - b);
        return std::min (d, length - d);
    }

    /** A host at 120 in 4/4, playing from a third of bar 0, with a loop of bars 1 and 2 on
        lane 1: its first bar holds +0.25, its second -0.25, so that the sign of the output
        says which bar plays.
    */
    struct TwoBarLoop : public ::testing::Test
    {
        void SetUp() override
        {
            host.head.setBar (0.3);
            host.run (4);
            host.press (Action::record, barSigns);
            ASSERT_EQ (host.rig.lane (0).armed(), LaneOp::startRecord) << "a press off the bar line waits for it";
            host.runTo (1.0, barSigns);
            EXPECT_TRUE (host.rig.lane (0).isRecording());
            // The bar line can fall inside a block, so the recording must hold only the samples
            // since bar 1, give or take one for rounding.
            EXPECT_NEAR (host.rig.lane (0).recordPosition(), (host.head.bar() - 1.0) * host.barLength(), 1.0);
            host.runTo (2.4, barSigns);
            // Pressed in the second bar, the stop waits for bar 3, which makes the loop two whole
            // bars.
            host.press (Action::record, barSigns);
            host.runTo (3.01, barSigns);
            ASSERT_FALSE (host.rig.lane (0).isRecording());
        }

        float signOfBar (juce::int64 n) const
        {
            // The head's bar and the rig's position must describe the same moment; the samples
            // from there to n are then turned into bars at the current tempo.
            const auto bar = host.head.bar() + (double) (n - host.rig.position) / host.barLength();
            return std::fmod (std::floor (bar), 2.0) == 1.0 ? 0.25f : -0.25f;
        }

        const std::function<float (juce::int64, int)> barSigns = [this] (juce::int64 n, int)
        { return signOfBar (n); };

        /** Runs blocks and gives the largest distance of lane 1's head from where the host's
            position puts it, each block reckoned from the position the host gave at its start.
        */
        double runLocked (int blocks)
        {
            const auto t = host.rig.lane (0);
            auto worst = 0.0;

            for (int b = 0; b < blocks; ++b)
            {
                // Read before the block runs, since a loop region may move the head back during
                // it. The lane is expected to run straight on for the block and to follow the wrap
                // from the next one.
                const auto atStart = host.head.bar();
                host.run (1);
                const auto expected = lockedPosition (atStart + host.rig.blockSize / host.barLength(), 2, 1.0, t.length());
                worst = std::max (worst, loopDistance (t.readPosition(), expected, t.length()));
            }

            return worst;
        }

        /** The main output's last sample. */
        float lastOutput() const { return host.rig.output[0].back(); }

        HostRig host;
    };
}

//==============================================================================
TEST_F (TwoBarLoop, RecordsWholeBarsFromBarLineToBarLineAndPlaysTheHostsBarPosition)
{
    const auto t = host.rig.lane (0);
    EXPECT_EQ (t.length(), 2 * 96000) << "two bars at 120 in 4/4, 48 kHz";
    EXPECT_EQ (t.bars(), 2);
    EXPECT_EQ (t.anchorBar(), 1);
    EXPECT_EQ (host.rig.engine().getPublishedSyncLength(), 96000);
    EXPECT_LT (runLocked (200), 1e-3);
    EXPECT_FLOAT_EQ (t.speed(), 1.0f);
}

TEST_F (TwoBarLoop, ATempoChangePlaysTheBarsOverTheNewBarLength)
{
    const auto t = host.rig.lane (0);
    // Bar 3.6 is 0.6 bars into the loop, so a lane that kept its place in samples but not in bars
    // would be caught.
    host.runTo (3.6);
    host.head.bpm = 90.0;
    EXPECT_LT (runLocked (300), 1e-3);
    EXPECT_FLOAT_EQ (t.speed(), 0.75f) << "two bars of 96000 samples over bars of 128000";
    EXPECT_EQ (host.rig.engine().getPublishedSyncLength(), 128000);

    // A mute waits for the next bar line of the new tempo.
    host.press (Action::play);
    // 300 blocks at 128000 samples a bar add 0.6 bars, so the head is near 4.2 and the mute is due
    // at bar 5.
    const auto nextBar = std::ceil (host.head.bar());
    // Stopping short of the line shows that the mute is still pending and the lane still audible.
    host.runTo (nextBar - 2.0 * host.rig.blockSize / host.barLength());
    EXPECT_EQ (t.armed(), LaneOp::playMute);
    EXPECT_TRUE (t.isPlaying());
    host.runTo (nextBar);
    EXPECT_EQ (t.armed(), LaneOp::none);
    EXPECT_FALSE (t.isPlaying());
}

TEST_F (TwoBarLoop, AJumpAndALoopRegionMoveTheLaneWithTheHost)
{
    const auto t = host.rig.lane (0);

    // Bar 7.5 is half-way into the loop's first bar, 8.5 into its second.
    struct Jump
    {
        double bar;
        float sign;
    };

    // The last two jumps go backwards: 3.25 is a quarter into the loop's first bar, 2.75 three
    // quarters into its second.
    for (const auto jump : { Jump { 7.5, 1.0f }, Jump { 8.5, -1.0f }, Jump { 3.25, 1.0f }, Jump { 2.75, -1.0f } })
    {
        host.head.setBar (jump.bar);
        host.run (1);
        EXPECT_NEAR (loopDistance (t.readPosition(), lockedPosition (jump.bar + 256 / host.barLength(), 2, 1.0, t.length()), t.length()), 0.0, 1e-3) << jump.bar;
        host.run (4);
        EXPECT_GT (lastOutput() * jump.sign, 0.05f) << "the samples of the new position play, at bar " << jump.bar;
    }

    // The region is given in quarters. Its bar and a half is no multiple of the two-bar loop, so
    // each wrap must move the lane from 1.5 bars in back to its start.
    host.head.loopStart = 4.0 * 5.0;
    host.head.loopEnd = 4.0 * 6.5;
    host.head.setBar (5.0);
    // A round is 144000 samples, or 562.5 blocks of 256, rounded up to 563.
    EXPECT_LT (runLocked (3 * 563), 1e-3) << "three rounds of a bar and a half";
}

TEST_F (TwoBarLoop, AStoppedTransportHoldsTheLanesWhenTheyFollowIt)
{
    host.runTo (4.5);
    host.head.playing = false;
    host.run (40);
    // The loop holds a constant level of 0.25 either way, so a near-zero sample means silence and
    // not a zero crossing.
    EXPECT_LT (std::abs (lastOutput()), 1e-4f) << "the lanes stop with the transport";

    // A recording pressed while stopped starts on the transport's first bar line.
    host.rig.post (Command::pedal (Action::next));
    host.press (Action::record);
    host.run (20);
    const auto second = host.rig.lane (1);
    EXPECT_EQ (second.armed(), LaneOp::startRecord);
    EXPECT_FALSE (second.isRecording());

    // Exactly on a bar line, so recording starts with the block's first sample and the record
    // position below equals a full block.
    host.head.setBar (6.0);
    host.head.playing = true;
    host.run (1);
    EXPECT_TRUE (second.isRecording());
    EXPECT_EQ (second.recordPosition(), host.rig.blockSize);
    EXPECT_EQ (second.anchorBar(), 6);
    EXPECT_LT (runLocked (20), 1e-3);
    EXPECT_GT (std::abs (lastOutput()), 0.05f);
}

TEST_F (TwoBarLoop, AStoppedTransportLetsTheLanesPlayOnWhenTheyDoNotFollowIt)
{
    host.rig.set ("follow_transport", 0.0f);
    host.runTo (4.5);
    host.head.playing = false;
    const auto t = host.rig.lane (0);
    const auto before = t.readPosition();
    host.run (40);
    EXPECT_GT (std::abs (lastOutput()), 0.05f) << "the lanes play on";
    // The lane starts near 144000 and advances 10240 samples at speed 1, so the expected position
    // stays inside the loop, as loopDistance needs.
    EXPECT_NEAR (loopDistance (t.readPosition(), before + 40.0 * host.rig.blockSize, t.length()), 0.0, 1e-3);

    host.head.setBar (9.25);
    host.head.playing = true;
    EXPECT_LT (runLocked (10), 1e-3) << "back on the host's position when it plays";
}

TEST_F (TwoBarLoop, AStateKeepsTheBarsThroughTheSyncLength)
{
    const auto state = host.rig.save();
    HostRig other;
    // At 90 a bar is 128000 samples, and the 192000-sample loop would be 1.5 of them. Only the
    // stored 96000 gives two.
    other.head.bpm = 90.0;
    other.head.setBar (11.0);
    other.rig.load (state);
    other.rig.restore();
    other.run (2);

    const auto t = other.rig.lane (0);
    EXPECT_EQ (t.length(), 2 * 96000);
    EXPECT_EQ (t.bars(), 2) << "bars from the stored sync length, not from the new tempo's bar";
    EXPECT_EQ (t.anchorBar(), 1) << "the loop keeps its place in the song";
    EXPECT_FLOAT_EQ (t.speed(), 0.75f);
    // The head's bar is read after the run, so no block is added here as runLocked does.
    EXPECT_NEAR (loopDistance (t.readPosition(), lockedPosition (other.head.bar(), 2, 1.0, t.length()), t.length()), 0.0, 1e-3);
}

//==============================================================================
namespace
{
    /** Two lanes, one stuttering at another rate, through a tempo change, a jump, a loop
        region and a stop.
    */
    void hostSession (HostRig& host)
    {
        host.head.setBar (0.8);
        host.press (Action::record, guitar);
        host.runTo (1.6, guitar);
        host.press (Action::record, guitar);
        host.runTo (2.1, guitar);
        host.rig.post (Command::pedal (Action::next));
        host.press (Action::record, guitar);
        host.runTo (3.3, guitar);
        host.press (Action::record, guitar);
        host.runTo (4.2, guitar);
        host.rig.set ("l2_mode", 4.0f);
        host.rig.set ("l2_rate", 1.3f);
        host.press (Action::record, guitar);  // overdub lane 2 from the next bar
        // The tempo changes while the overdub still waits: 150 blocks at 97 cover about a third of
        // a bar from 4.2, short of bar 5.
        host.head.bpm = 97.0;
        host.run (150, guitar);
        host.head.setBar (9.7);
        host.run (60, guitar);
        host.head.loopStart = 4.0 * 10.0;
        host.head.loopEnd = 4.0 * 10.5;
        // From 9.7 the head reaches about 10.48 by the stop, so the wrap at 10.5 comes after the
        // restart. Changing the block counts can lose it.
        host.run (300, guitar);
        host.head.playing = false;
        host.run (30, guitar);
        host.head.playing = true;
        host.run (30, guitar);
    }
}

TEST (HostSyncPaths, TheBlockAndReferencePathsGiveTheSameBitsFollowingAHost)
{
    HostRig blocks, reference (true);
    hostSession (blocks);
    hostSession (reference);

    // Must hold before the memcmp below, which reads the first rig's size from both buffers.
    ASSERT_EQ (blocks.rig.output[0].size(), reference.rig.output[0].size());
    // Guards against two rigs that agree only because the second lane never recorded.
    EXPECT_GT (blocks.rig.lane (1).length(), 0);

    for (size_t ch = 0; ch < 2; ++ch)
        EXPECT_EQ (0, std::memcmp (blocks.rig.output[ch].data(), reference.rig.output[ch].data(), blocks.rig.output[ch].size() * sizeof (float)))
            << "channel " << ch;
}

TEST (HostSyncPaths, WithTheFirstLoopAsSourceAHostsPlayheadChangesNothing)
{
    // Takes the bare ProcessorRig, so the same presses drive the hosted and the plain rig.
    const auto session = [] (ProcessorRig& rig)
    {
        recordSelectedLane (rig, 37, guitar);
        rig.pressPedal (Action::record, guitar);
        rig.run (50, guitar);
        rig.pressPedal (Action::play, guitar);
        rig.run (30, guitar);
    };

    HostRig hosted;
    hosted.rig.set ("sync_source", 0.0f);
    hosted.head.setBar (0.4);

    ProcessorRig plain;
    plain.set ("dry", 0.0f);

    session (hosted.rig);
    session (plain);

    EXPECT_EQ (hosted.rig.output[0], plain.output[0]);
    EXPECT_FALSE (hosted.rig.engine().isFollowingHost());
    // Together with the seen tempo, this shows that the host did reach the processor and was not
    // followed, so the equal output is not due to a missing playhead.
    EXPECT_TRUE (hosted.rig.processor.hasSeenHostTempo());
    EXPECT_FALSE (plain.processor.hasSeenHostTempo());
}
