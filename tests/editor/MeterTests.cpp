#include "EditorRig.h"

#include <cmath>

//==============================================================================
// The input and output meters: the real processor measures through processBlock, the real
// editor shows and paints; the meters' clock is the rig's meterTime.
namespace
{
    using namespace EditorTesting;
    namespace Face = EditorLayout::MeterFace;

    enum class Which
    {
        input,
        output
    };

    /** A sine on one input channel only, silence on the other. */
    Signal sineOn (int channel, float level)
    {
        return [channel, level] (juce::int64 n, int ch)
        {
            return ch == channel ? level * std::sin ((float) n * 0.05f) : 0.0f;
        };
    }

    juce::Rectangle<int> meterArea (Which which)
    {
        return which == Which::input ? EditorLayout::inputMeter() : EditorLayout::outputMeter();
    }

    int captionWidth (Which which)
    {
        return which == Which::input ? EditorLayout::inputMeterCaption() : EditorLayout::outputMeterCaption();
    }

    /** Where a part of a meter lies in the window. */
    juce::Rectangle<int> barArea (Which which, int channel)
    {
        const auto meter = meterArea (which);
        return Face::bar (channel, captionWidth (which), meter.getWidth()) + meter.getPosition();
    }

    juce::Rectangle<int> clipArea (Which which, int channel)
    {
        const auto meter = meterArea (which);
        return Face::clipLight (channel, meter.getWidth()) + meter.getPosition();
    }

    juce::Rectangle<int> mutedArea()
    {
        const auto meter = EditorLayout::inputMeter();
        return Face::mutedText (captionWidth (Which::input), meter.getWidth()) + meter.getPosition();
    }

    /** The bar's length for a peak: -60 dBFS at its start, full scale at its end. */
    int expectedLength (Which which, float peak)
    {
        const auto width = (float) barArea (which, 0).getWidth();
        return juce::roundToInt (juce::jlimit (0.0f, 1.0f, (20.0f * std::log10 (peak) + 60.0f) / 60.0f) * width);
    }

    /** A rig whose editor is on show, with every repaint recorded. */
    struct MeterRig : Rig
    {
        MeterRig()
        {
            editor->setVisible (true);
            refresh();
            recorder.take();
            screen = picture();
        }

        LevelMeter& meter (Which which)
        {
            return which == Which::input ? editor->getInputMeter() : editor->getOutputMeter();
        }

        void play (const Signal& signal, int blocks = 1) { host.run (blocks, signal); }

        /** Refreshes and returns what that refresh repainted, which it brings onto the screen. */
        juce::RectangleList<int> refreshed()
        {
            refresh();
            auto dirty = recorder.take();
            juce::Graphics g (screen);
            g.reduceClipRegion (dirty);
            editor->paintEntireComponent (g, true);
            return dirty;
        }

        juce::Image picture() { return editor->createComponentSnapshot (editor->getLocalBounds(), true); }

        int interval()
        {
            refresh();
            return editor->getTimerInterval();
        }

        RepaintRecorder& recorder { RepaintRecorder::attach (*editor) };

        /** What the window shows after the repaints so far. */
        juce::Image screen;
    };

    /** How many pixels of a bar are lit, from the painted picture. */
    int litLength (const juce::Image& image, Which which, int channel)
    {
        const auto bar = barArea (which, channel);
        return countNear (image, bar, colours::rose) / bar.getHeight();
    }

    bool clipLit (const juce::Image& image, Which which, int channel)
    {
        const auto light = clipArea (which, channel);
        const auto lit = countNear (image, light, colours::warm);
        EXPECT_TRUE (lit == 0 || lit == light.getWidth() * light.getHeight()) << "a light half lit";
        return lit > 0;
    }

    bool inside (const juce::RectangleList<int>& areas, const juce::RectangleList<int>& bounds)
    {
        juce::RectangleList<int> outside (areas);
        outside.subtract (bounds);
        return outside.isEmpty();
    }

    /** Gives the window the desktop app's input mute for a test, and takes it away after. */
    struct AppInputMute
    {
        AppInputMute()
        {
            AppServices::get().isInputMuted = [this]
            { return muted; };
        }
        ~AppInputMute() { AppServices::get() = {}; }

        bool muted = true;
    };
}

//==============================================================================
TEST (EditorMeters, FollowTheInputAndOutputLevelsOfEachChannel)
{
    struct Case
    {
        const char* what;
        int channel;
        float level;
    };
    const Case cases[] {
        { "quiet left", 0, 0.05f },
        { "loud left", 0, 0.7f },
        { "quiet right", 1, 0.05f },
        { "loud right", 1, 0.7f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        MeterRig rig;
        rig.host.keepOutput = true;
        rig.play (sineOn (c.channel, c.level), 10);
        rig.refresh();

        float outputPeak = 0.0f;
        for (const auto sample : rig.host.output[(size_t) c.channel])
            outputPeak = std::max (outputPeak, std::abs (sample));

        const auto other = 1 - c.channel;
        const auto image = rig.picture();
        auto& in = rig.meter (Which::input);
        auto& out = rig.meter (Which::output);

        EXPECT_NEAR (in.getBarLength (c.channel), expectedLength (Which::input, c.level), 1);
        EXPECT_NEAR (out.getBarLength (c.channel), expectedLength (Which::output, outputPeak), 1);
        EXPECT_EQ (in.getBarLength (other), 0);
        EXPECT_EQ (out.getBarLength (other), 0);

        // What is painted is what the meters say they show.
        for (const auto which : { Which::input, Which::output })
            for (const auto ch : { 0, 1 })
            {
                EXPECT_EQ (litLength (image, which, ch), rig.meter (which).getBarLength (ch));
                EXPECT_FALSE (clipLit (image, which, ch));
            }
    }

    // The scale tells a quiet guitar from a loud one by more than a few pixels.
    EXPECT_GT (expectedLength (Which::input, 0.7f) - expectedLength (Which::input, 0.05f), 30);
}

TEST (EditorMeters, AClipLightsItsChannelsLightForTwoSecondsAfterTheLastClip)
{
    struct Case
    {
        const char* what;
        Signal signal;
        float outputDb;
        std::array<bool, 2> inputLights, outputLights;
    };

    const Case cases[] {
        { "full-scale left input", sineOn (0, 1.0f), -6.0f, { true, false }, { false, false } },
        { "loud right input, not clipping", sineOn (1, 0.95f), -6.0f, { false, false }, { false, false } },
        { "right output driven into the tanh", sineOn (1, 1.5f), 6.0f, { false, true }, { false, true } },
        { "left output driven, short of clipping", sineOn (0, 0.9f), 3.0f, { false, false }, { false, false } },
    };

    const auto expectLights = [] (MeterRig& rig, const std::array<bool, 2>& in, const std::array<bool, 2>& out)
    {
        const auto image = rig.picture();

        for (const auto ch : { 0, 1 })
        {
            EXPECT_EQ (rig.meter (Which::input).isClipLit (ch), in[(size_t) ch]) << "input " << ch;
            EXPECT_EQ (rig.meter (Which::output).isClipLit (ch), out[(size_t) ch]) << "output " << ch;
            EXPECT_EQ (clipLit (image, Which::input, ch), in[(size_t) ch]) << "input " << ch;
            EXPECT_EQ (clipLit (image, Which::output, ch), out[(size_t) ch]) << "output " << ch;
        }
    };

    const std::array<bool, 2> none {};

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        MeterRig rig;
        rig.processor.setParameterValue ("output", c.outputDb);
        rig.play (silence, 20);  // the output gain glides to its value
        rig.refresh();

        rig.play (c.signal, 2);
        rig.play (silence, 3);  // the clip is held until the window looks
        rig.refresh();
        expectLights (rig, c.inputLights, c.outputLights);

        rig.meterTime = 1900.0;
        rig.play (silence);
        rig.refresh();
        expectLights (rig, c.inputLights, c.outputLights);

        rig.meterTime = 2000.0;
        rig.refresh();
        expectLights (rig, none, none);
    }

    // Each clip starts the two seconds again.
    MeterRig rig;
    rig.meterTime = 5000.0;
    rig.play (sineOn (0, 1.0f));
    rig.refresh();

    rig.meterTime = 6000.0;
    rig.play (sineOn (0, 1.0f));
    rig.refresh();

    rig.meterTime = 7900.0;
    rig.play (silence);
    EXPECT_EQ (rig.interval(), 1000 / TorvelEditor::movingRefreshHz);
    expectLights (rig, { true, false }, none);

    rig.meterTime = 8000.5;
    rig.refresh();
    expectLights (rig, none, none);

    // Once the bars have fallen too, the window goes back to its idle rate.
    rig.meterTime = 12000.0;
    EXPECT_EQ (rig.interval(), 1000 / TorvelEditor::idleRefreshHz);
}

TEST (EditorMeters, ShowInputMutedOnlyWhileTheAppMutesItsInput)
{
    const auto warmPixels = [] (const juce::Image& image)
    { return countNear (image, mutedArea(), colours::warm, 24); };
    juce::RectangleList<int> meters (EditorLayout::inputMeter());
    meters.add (EditorLayout::outputMeter());

    {
        // The app mutes its input on a first start: the window says so from its first paint.
        AppInputMute mute;
        MeterRig rig;
        EXPECT_TRUE (rig.meter (Which::input).isShowingMuted());
        EXPECT_FALSE (rig.meter (Which::output).isShowingMuted());
        EXPECT_GT (warmPixels (rig.picture()), 60);
        EXPECT_EQ (countNear (rig.picture(), barArea (Which::input, 0), colours::knobTrack), 0) << "bars under the text";

        EXPECT_TRUE (rig.refreshed().isEmpty());

        // Unmuted, the bars come back, and the refresh repaints only the input meter.
        mute.muted = false;
        rig.play (sineOn (0, 0.5f));
        const auto dirty = rig.refreshed();
        EXPECT_TRUE (inside (dirty, meters)) << dirty.getBounds().toString();
        EXPECT_TRUE (dirty.containsRectangle (mutedArea()));
        EXPECT_FALSE (rig.meter (Which::input).isShowingMuted());
        EXPECT_EQ (warmPixels (rig.picture()), 0);
        EXPECT_GT (litLength (rig.picture(), Which::input, 0), 0);

        mute.muted = true;
        const auto again = rig.refreshed();
        EXPECT_TRUE (inside (again, EditorLayout::inputMeter())) << again.getBounds().toString();
        EXPECT_TRUE (rig.meter (Which::input).isShowingMuted());
        EXPECT_EQ (differingPixels (rig.screen, rig.picture()), 0);
    }

    // In a plug-in host there is no app to ask.
    ASSERT_EQ (AppServices::get().isInputMuted, nullptr);
    MeterRig rig;
    EXPECT_FALSE (rig.meter (Which::input).isShowingMuted());
    EXPECT_EQ (warmPixels (rig.picture()), 0);
}

TEST (EditorMeters, RepaintOnlyTheirOwnBarsAndOnlyWhenWhatTheyShowChanges)
{
    MeterRig rig;

    // Silence in and out: nothing to repaint, however much time passes.
    for (int i = 0; i < 4; ++i)
    {
        rig.play (silence);
        rig.meterTime += 1000.0;
        EXPECT_TRUE (rig.refreshed().isEmpty());
    }

    // A bar's repaint reaches a pixel past its changed span, for zooms that are not whole.
    juce::RectangleList<int> leftBars (barArea (Which::input, 0).expanded (1));
    leftBars.add (barArea (Which::output, 0).expanded (1));

    // A level on the left: the left bars only, and the same level again repaints nothing.
    rig.play (sineOn (0, 0.5f));
    const auto dirty = rig.refreshed();
    EXPECT_TRUE (dirty.intersects (barArea (Which::input, 0)));
    EXPECT_TRUE (dirty.intersects (barArea (Which::output, 0)));
    EXPECT_TRUE (inside (dirty, leftBars)) << dirty.getBounds().toString();

    rig.play (sineOn (0, 0.5f));
    EXPECT_TRUE (rig.refreshed().isEmpty());

    // Falling at 30 refreshes a second: each repaints the ends of the bars it shortens, and
    // the screen stays what a full paint draws, down to nothing.
    int steps = 0;

    while (rig.meter (Which::input).isActive() || rig.meter (Which::output).isActive())
    {
        ASSERT_LT (++steps, 200);
        rig.meterTime += 1000.0 / 30.0;
        rig.play (silence);
        const auto falling = rig.refreshed();
        EXPECT_TRUE (inside (falling, leftBars)) << falling.getBounds().toString();

        int area = 0;
        for (const auto& r : falling)
            area += r.getWidth() * r.getHeight();
        EXPECT_LE (area, 2 * 6 * (barArea (Which::input, 0).getHeight() + 2)) << "more than the bars' ends";
    }

    EXPECT_EQ (differingPixels (rig.screen, rig.picture()), 0);
    EXPECT_GT (steps, 30);
    EXPECT_TRUE (rig.refreshed().isEmpty());
}
