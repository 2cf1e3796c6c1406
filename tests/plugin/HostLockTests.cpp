// Locked lanes under hosts that report their position as real ones do: in whole ticks of
// 1/1920 quarter, only every few blocks, with a last bar start that ignores the meter.

#include <gtest/gtest.h>

#include "HostPlayHead.h"

#include <cmath>

//==============================================================================
namespace
{
    constexpr double twoPi = 6.283185307179586;

    // Quiet enough that the lane's soft saturation adds no harmonic worth measuring.
    float tone (juce::int64 n, int)
    {
        return (float) (0.05 * std::sin (twoPi * 441.0 * (double) n / ProcessorRig::defaultRate));
    }

    struct Host
    {
        const char* name;
        int numerator, denominator;
        double bpm;
        int reportEvery;
        bool barStartInFourQuarters;
    };

    std::ostream& operator<< (std::ostream& os, const Host& host) { return os << host.name; }

    /** The signed distance from a head to where the host's true position puts a loop of
        `bars` bars anchored on `anchor`, the short way round the loop.
    */
    double offPlace (double readPos, double bar, int bars, double anchor, int length)
    {
        auto into = std::fmod (bar - anchor, (double) bars);

        if (into < 0.0)
            into += bars;

        auto d = readPos - into / bars * length;

        if (d > 0.5 * length)
            d -= length;
        else if (d < -0.5 * length)
            d += length;

        return d;
    }

    /** A host with a two-bar loop recorded on lane 1 from bar 1, pressed off the bar lines. */
    struct LockedLane : public ::testing::TestWithParam<Host>
    {
        void SetUp() override
        {
            const auto& p = GetParam();
            host.head.numerator = p.numerator;
            host.head.denominator = p.denominator;
            host.head.bpm = p.bpm;
            host.head.ticksPerQuarter = 1920.0;
            host.head.reportEvery = p.reportEvery;
            host.head.barStartInFourQuarters = p.barStartInFourQuarters;

            host.head.setBar (0.3);
            host.run (4);
            host.press (Action::record, tone);
            host.runTo (1.2, tone);
            ASSERT_TRUE (host.rig.lane (0).isRecording());
            host.runTo (2.4, tone);
            host.press (Action::record, tone);
            host.runTo (3.1, tone);
            ASSERT_FALSE (host.rig.lane (0).isRecording());
        }

        /** Runs blocks and counts those in which lane 1's head moved other than at its speed
            (give or take its steer), keeping its distance from the host's true position.
        */
        int runCountingJumps (int blocks, const Signal& signal = silence)
        {
            const auto t = host.rig.lane (0);
            auto jumps = 0;
            worstOff = 0.0;
            spread = { 1.0e9, -1.0e9 };

            for (int b = 0; b < blocks; ++b)
            {
                const auto before = t.readPosition();
                const auto speed = (double) t.length() / (t.bars() * host.barLength());
                host.run (1, signal);
                auto moved = t.readPosition() - before;

                if (moved < -0.5 * t.length())
                    moved += t.length();

                if (std::abs (moved - speed * host.rig.blockSize) > 0.5)
                    ++jumps;

                const auto off = offPlace (t.readPosition(), host.head.bar(), 2, 1.0, t.length());
                worstOff = std::max (worstOff, std::abs (off));
                spread = { std::min (spread.first, off), std::max (spread.second, off) };
            }

            return jumps;
        }

        double tick() const { return host.barLength() / host.head.quartersPerBar() / 1920.0; }

        LoopEngine::LaneView t() const { return host.rig.lane (0); }

        /** Distortion and noise of the loop's output against the 441 Hz tone it holds, in dB
            below the tone, over a stretch clear of the loop's seam.
        */
        double distortionOfTone()
        {
            while (t().readPosition() < 0.1 * t().length() || t().readPosition() > 0.3 * t().length())
                host.run (1);

            const auto from = host.rig.output[0].size();
            host.run (256);
            const auto n = host.rig.output[0].size() - from;
            const auto w = twoPi * 441.0 * t().length() / (t().bars() * host.barLength()) / host.rig.sampleRate;

            // The best tone of that frequency, by least squares on sine, cosine and offset.
            double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, ys = 0, yc = 0, y1 = 0;

            for (size_t i = 0; i < n; ++i)
            {
                const auto sn = std::sin (w * (double) i), cs = std::cos (w * (double) i);
                const auto y = (double) host.rig.output[0][from + i];
                ss += sn * sn, sc += sn * cs, cc += cs * cs, s1 += sn, c1 += cs;
                ys += y * sn, yc += y * cs, y1 += y;
            }

            const auto det = [] (double a, double b, double c, double d, double e, double f, double g, double h, double k)
            { return a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g); };
            const auto d = det (ss, sc, s1, sc, cc, c1, s1, c1, (double) n);
            const std::array<double, 3> coef { det (ys, sc, s1, yc, cc, c1, y1, c1, (double) n) / d,
                                               det (ss, ys, s1, sc, yc, c1, s1, y1, (double) n) / d,
                                               det (ss, sc, ys, sc, cc, yc, s1, c1, y1) / d };

            double toneEnergy = 0, rest = 0;

            for (size_t i = 0; i < n; ++i)
            {
                const auto fit = coef[0] * std::sin (w * (double) i) + coef[1] * std::cos (w * (double) i) + coef[2];
                toneEnergy += fit * fit;
                rest += juce::square ((double) host.rig.output[0][from + i] - fit);
            }

            return 10.0 * std::log10 (rest / toneEnergy);
        }

        HostRig host;
        double worstOff = 0.0;
        std::pair<double, double> spread;
    };
}

//==============================================================================
TEST_P (LockedLane, RecordsWholeBarsOnTheHostsBarLines)
{
    const auto t = host.rig.lane (0);
    EXPECT_EQ (t.bars(), 2);
    EXPECT_EQ (t.anchorBar(), 1);
    EXPECT_NEAR (t.length(), 2.0 * host.barLength(), 1.0);
    EXPECT_NEAR (host.rig.engine().getPublishedSyncLength(), host.barLength(), 0.5);
}

TEST_P (LockedLane, TheHeadNeverJumpsWhileThePositionRunsOnAndJumpsOnceOnARelocation)
{
    EXPECT_EQ (runCountingJumps (2000), 0);
    EXPECT_LT (worstOff, tick()) << "within the host's resolution of its true position";
    EXPECT_LT (spread.second - spread.first, 0.05) << "and steady there, not dithering by its ticks";

    host.head.setBar (7.6);
    host.head.blocks = 0;  // a host reports a relocation in the block it happens
    EXPECT_EQ (runCountingJumps (600), 1);
    EXPECT_LT (std::abs (offPlace (t().readPosition(), host.head.bar(), 2, 1.0, t().length())), tick());
}

TEST_P (LockedLane, ASineThroughTheLoopComesOutWithoutDistortion)
{
    host.run (100);
    EXPECT_LT (distortionOfTone(), -60.0);
}

INSTANTIATE_TEST_SUITE_P (Hosts, LockedLane,
                          ::testing::Values (Host { "FourFourAt120", 4, 4, 120.0, 1, false },
                                             Host { "FourFourAt120ReportingEvery16Blocks", 4, 4, 120.0, 16, false },
                                             Host { "ThreeFourAt100WithAFourQuarterBarStart", 3, 4, 100.0, 1, true },
                                             Host { "SevenEightAt140WithAFourQuarterBarStartEvery8Blocks", 7, 8, 140.0, 8, true },
                                             Host { "SixEightAt90", 6, 8, 90.0, 1, true },
                                             Host { "FiveFourAt110", 5, 4, 110.0, 4, true },
                                             Host { "TwoFourAt120", 2, 4, 120.0, 1, true }),
                          [] (const auto& test)
                          { return std::string (test.param.name); });
