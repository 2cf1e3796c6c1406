/*
 * Checks that one zoom factor governs the editor's window size, its children's places, its pixels,
 * its repaints and its mouse hits. The geometry tests hold each child against its EditorLayout
 * rectangle, and the picture tests hold a rendered scene against stored images. The repaint test
 * compares a screen built up from partial repaints with a full paint, and the click test sends
 * mouse events through a desktop window. Expected sizes come from a layout of 1040 by 770 at 100
 * %, with zooms from 0.75 to 2.
 */
#include <gtest/gtest.h>

#include "EditorRig.h"
#include "EditorScenes.h"

using namespace EditorTesting;

//==============================================================================
namespace
{
    /** Every child the layout places, with its rectangle there. */
    std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> laidOut (TorvelEditor& e)
    {
        namespace Layout = EditorLayout;

        // These rectangles are in layout units, before any zoom. A control added to the layout has
        // to be added here too, or the placement checks pass it by.
        std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> children {
            { &e.getSessionButton(), Layout::sessionButton() },
            { &e.getSyncToggle(), Layout::syncToggle() },
            { &e.getSceneToggle(), Layout::sceneToggle() },
            { &e.getSplitToggle(), Layout::splitToggle() },
            { &e.getDrySlider(), Layout::drySlider() },
            { &e.getPanSlider(), Layout::panSlider() },
            { &e.getOutputSlider(), Layout::outputSlider() }
        };

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            children.emplace_back (&e.getCard (lane), Layout::card (lane));

        for (int i = 0; i < TorvelEditor::numKnobControls; ++i)
        {
            children.emplace_back (&e.getKnobSlider (i), Layout::knob (i));
            children.emplace_back (&e.getKnobLabel (i), Layout::knobLabel (i));
        }

        for (int i = 0; i < numActions; ++i)
            children.emplace_back (&e.getPedal (i), Layout::pedal (i));

        return children;
    }

    // Rounds outwards, so a partly covered pixel counts as covered. At 1.25, a rectangle from x 10
    // to 25 becomes 12.5 to 31.25 and so 12 to 32.
    juce::Rectangle<int> scaled (juce::Rectangle<int> r, float zoom)
    {
        return (r.toFloat() * zoom).getSmallestIntegerContainer();
    }

    // Glyph shapes depend on the fonts the machine has, so the pictures can be matched only where
    // the editor's font resolves to this typeface.
    bool drawnInTheReferenceFont()
    {
        return torvelFont (11.0f).getTypefacePtr()->getName() == "DejaVu Sans";
    }

    // The scene "every-state-x2" loads editor-every-state-x2.png. A file that cannot be read gives
    // an image with empty bounds, which the callers' size assertions catch before pixels are
    // compared.
    juce::Image reference (const char* scene)
    {
        return juce::ImageFileFormat::loadFrom (juce::File (TORVEL_TEST_DATA).getChildFile ("editor-" + juce::String (scene) + ".png"));
    }

    // The index depends on the order of the scenes: it must stay at the one the "every-state"
    // pictures show.
    const EditorScenes::Scene& everyStateScene()
    {
        return EditorScenes::scenes[1];
    }

    /** Presses and releases the left button at a point of a window on the desktop. */
    void click (juce::Component& window, juce::Point<float> where)
    {
        // A component has a peer only while it is on the desktop. A failed assertion here leaves
        // this helper, not the test that called it.
        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);

        const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
        const auto pressure = juce::MouseInputSource::defaultPressure;
        auto time = juce::Time::currentTimeMillis();

        // The first event only moves the pointer there, with no button down, and the press and
        // release follow. Each has a later time than the one before.
        peer->handleMouseEvent (mouse, where, {}, pressure, 0.0f, time);
        peer->handleMouseEvent (mouse, where, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), pressure, 0.0f, ++time);
        peer->handleMouseEvent (mouse, where, {}, pressure, 0.0f, ++time);
        pumpMessages();
    }
}

//==============================================================================
TEST (EditorZoom, EveryChildIsItsLayoutRectangleScaledAndInsideTheWindow)
{
    Rig rig;
    auto& editor = *rig.editor;

    for (const auto zoom : { 0.75f, 1.25f, 2.0f })
    {
        SCOPED_TRACE (zoom);
        editor.setZoom (zoom);

        // At 0.75 the layout is 780 by 577.5, so the width is exact while the height may round
        // either way, hence the half pixel allowed.
        EXPECT_EQ (editor.getWidth(), juce::roundToInt (1040.0f * zoom));
        EXPECT_NEAR (editor.getHeight(), 770.0f * zoom, 0.5f);
        EXPECT_EQ (editor.getZoom(), zoom);

        for (const auto& [child, area] : laidOut (editor))
        {
            SCOPED_TRACE (child->getTitle() + " " + area.toString());
            // A child's own bounds stay in layout units; the scale shows only in its bounds in the
            // parent, which take in its transform.
            EXPECT_EQ (child->getBounds(), area);
            EXPECT_EQ (child->getBoundsInParent(), scaled (area, zoom));
        }

        // The children of any display, not only those above; the resizer stays in the
        // window's own pixels, at its corner.
        juce::Component later;
        // Added after the zoom was set, so it has the scale only if the editor passes it on
        // without another call to setZoom.
        editor.addAndMakeVisible (later);
        later.setBounds (EditorLayout::statusLine());

        for (auto* child : editor.getChildren())
        {
            if (child == editor.resizableCorner.get())
            {
                EXPECT_TRUE (child->getTransform().isIdentity());
                // At 200 % this is 18 by 18 at 2062, 1522: the corner keeps its size and only
                // moves with the window's edge.
                EXPECT_EQ (child->getBounds(), juce::Rectangle<int> (editor.getWidth() - 18, editor.getHeight() - 18, 18, 18));
            }
            else if (dynamic_cast<juce::TooltipWindow*> (child) == nullptr)
            {
                EXPECT_EQ (child->getTransform(), juce::AffineTransform::scale (zoom));

                // Hidden children need the scale as well, but only visible ones have to lie inside
                // the window.
                if (child->isVisible())
                {
                    EXPECT_TRUE (editor.getLocalBounds().contains (child->getBoundsInParent())) << child->getBoundsInParent().toString();
                }
            }
        }

        editor.removeChildComponent (&later);
    }

    // The processor keeps the last zoom for the next window it opens, never in its state.
    juce::MemoryBlock before, after;
    rig.processor.getStateInformation (before);
    rig.editor = std::make_unique<TorvelEditor> (rig.processor);
    // The loop ended at 2, so the new editor opens at 1040 by 770 doubled.
    EXPECT_EQ (rig.editor->getZoom(), 2.0f);
    EXPECT_EQ (rig.editor->getBounds(), juce::Rectangle<int> (0, 0, 2080, 1540));
    rig.processor.getStateInformation (after);
    EXPECT_EQ (before, after);
}

TEST (EditorZoom, SizeLimitsAndAspectRatioHoldForOddSizes)
{
    Rig rig;
    auto& editor = *rig.editor;

    // Sizes below and above the range, too wide and too tall for the layout's shape, and some with
    // only one side out of range.
    const juce::Point<int> asked[] { { 100, 100 }, { 5000, 5000 }, { 1200, 700 }, { 900, 1000 }, { 1333, 1001 }, { 2079, 1 }, { 781, 578 }, { 1040, 771 }, { 3000, 600 } };

    for (const auto size : asked)
    {
        SCOPED_TRACE (size.toString());
        editor.setBoundsConstrained ({ 0, 0, size.x, size.y });

        const auto w = editor.getWidth(), h = editor.getHeight();
        EXPECT_GE (w, 780);
        EXPECT_LE (w, 2080);
        // The smallest zoom gives a height of 577.5, so 577 is allowed.
        EXPECT_GE (h, 577);
        EXPECT_LE (h, 1540);
        // The height has to be the whole number nearest to the width's share: a width of 1333
        // gives 986.93, so only 987 passes.
        EXPECT_LE (std::abs ((float) h - (float) w * 770.0f / 1040.0f), 0.5f) << w << " x " << h;

        // The layout's last row fits, or the window cuts at most part of a pixel of background off.
        EXPECT_GE ((float) h, 770.0f * editor.getZoom() - 0.5f);

        for (const auto& [child, area] : laidOut (editor))
            EXPECT_TRUE (editor.getLocalBounds().contains (child->getBoundsInParent())) << area.toString();
    }

    editor.setBoundsConstrained ({ 0, 0, 100, 100 });
    // The zoom read back has to equal the limit itself, not merely come close to it.
    EXPECT_EQ (editor.getZoom(), EditorZoom::minimum);
    editor.setBoundsConstrained ({ 0, 0, 5000, 5000 });
    EXPECT_EQ (editor.getZoom(), EditorZoom::maximum);

    // Asked for outside the range, a zoom is clamped; each menu step is a size the constrainer keeps.
    editor.setZoom (0.1f);
    EXPECT_EQ (editor.getWidth(), 780);
    editor.setZoom (9.0f);
    EXPECT_EQ (editor.getWidth(), 2080);

    for (const auto percent : EditorZoom::steps)
    {
        editor.setZoom ((float) percent / 100.0f);
        const auto bounds = editor.getBounds();
        // Setting a step's own bounds again must change nothing, or the window would slip off the
        // step it was put on.
        editor.setBoundsConstrained (bounds);
        EXPECT_EQ (editor.getBounds(), bounds) << percent;
        // stepOf returns the place in the list of steps, found here by searching for the same
        // percentage.
        EXPECT_EQ (EditorZoom::stepOf (editor.getZoom()), std::find (EditorZoom::steps.begin(), EditorZoom::steps.end(), percent) - EditorZoom::steps.begin());
    }

    // A zoom between the steps belongs to none of them.
    EXPECT_EQ (EditorZoom::stepOf (1.13f), -1);
}

TEST (EditorZoom, LargestFittingZoomFitsTheWholeWindowAndNoLargerOneDoes)
{
    struct Case
    {
        juce::Point<int> area, frame;
        // Above 0, the exact answer expected. At -1 the test checks instead that the answer fits
        // and the next larger size does not: the laptop leaves 768 - 56 = 712 for a layout of 770,
        // a zoom near 0.92.
        float zoom;
    };
    const Case cases[] {
        { { 1920, 1080 }, { 0, 26 }, 1.0f },  // room to spare: never above 100 %
        { { 1040, 796 }, { 0, 26 }, 1.0f },   // exactly
        { { 1366, 768 }, { 0, 56 }, -1.0f },  // a laptop, title bar and muted-input notice
        { { 1280, 720 }, { 8, 34 }, -1.0f },
        { { 800, 500 }, { 0, 26 }, 0.75f },  // nothing fits: the smallest
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.area.toString() + " " + c.frame.toString());
        const auto zoom = EditorZoom::largestFitting (c.area, c.frame);

        if (c.zoom > 0.0f)
        {
            EXPECT_EQ (zoom, c.zoom);
        }
        else
        {
            const auto size = EditorZoom::sizeFor (zoom) + c.frame;
            // The zoom of a window one pixel wider stands for the larger ones: if that does not
            // fit, they do not either.
            const auto next = EditorZoom::sizeFor (EditorZoom::ofWidth (EditorZoom::sizeFor (zoom).x + 1)) + c.frame;
            EXPECT_TRUE (size.x <= c.area.x && size.y <= c.area.y) << size.toString();
            // One side too long is enough for a window not to fit.
            EXPECT_FALSE (next.x <= c.area.x && next.y <= c.area.y) << next.toString();
        }
    }
}

//==============================================================================
TEST (EditorZoom, DrawsTheLayoutAtEachZoomAsTheWindowDrawsItAtThatDisplayScale)
{
    if (! drawnInTheReferenceFont())
        GTEST_SKIP() << "the reference pictures were drawn in DejaVu Sans";

    // A zoom is the whole layout drawn through one scale, as a display of that scale draws
    // the 100 % window: the pictures match to the pixel.
    for (const auto& [zoom, name] : { std::pair { 2.0f, "every-state-x2" }, std::pair { 1.5f, "every-state-x1.5" } })
    {
        SCOPED_TRACE (name);
        const auto image = EditorScenes::render (everyStateScene(), zoom);
        const auto picture = reference (name);
        // Images of different sizes have no pixels to pair up, so the test stops here if they
        // differ.
        ASSERT_EQ (image.getBounds(), picture.getBounds());

        const auto d = compare (image, picture);
        EXPECT_EQ (d.pixels, 0) << "largest difference " << d.largest << " in " << d.where.toString();
    }

    // And at 200 % each 2 x 2 block averages to the 100 % picture's pixel, bar the edges
    // of glyphs and lines, which sharpen.
    const auto doubled = EditorScenes::render (everyStateScene(), 2.0f);
    const auto single = reference ("every-state");
    ASSERT_EQ (single.getBounds(), juce::Rectangle<int> (0, 0, 1040, 770));

    // Counts the pixels that are well off, while total sums the differences of all pixels. The
    // first allows for a few sharp edges, the second catches a slight shift over the whole
    // picture.
    int far = 0;
    double total = 0.0;

    for (int y = 0; y < single.getHeight(); ++y)
        for (int x = 0; x < single.getWidth(); ++x)
        {
            int largest = 0;
            const auto pixel = single.getPixelAt (x, y);

            // Red, green and blue are taken in turn through pointers to their getters, and the
            // worst of the three stands for the pixel.
            for (const auto channel : { &juce::Colour::getRed, &juce::Colour::getGreen, &juce::Colour::getBlue })
            {
                int sum = 0;

                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += (doubled.getPixelAt (2 * x + dx, 2 * y + dy).*channel)();

                // Four samples of 255, 255, 0 and 0 average to 127; against a pixel of 200 that is
                // 73 off, over the 48 below, so it counts as far.
                largest = std::max (largest, std::abs (sum / 4 - (pixel.*channel)()));
            }

            far += largest > 48 ? 1 : 0;
            total += largest;
        }

    // The picture has 800800 pixels, so fewer than 8008 may be far off, and the mean difference
    // must stay below 2 of 255.
    const auto pixels = single.getWidth() * single.getHeight();
    EXPECT_LT (far, pixels / 100) << far;
    EXPECT_LT (total / pixels, 2.0);
}

TEST (EditorZoom, RepaintingOnlyTheChangedAreasDrawsWhatAFullPaintDraws)
{
    // The menu's steps, and zooms a dragged corner leaves, whose pixels are not whole.
    for (const auto zoom : { 0.75f, 1.5f, 1.1f, 1.37f })
    {
        SCOPED_TRACE (zoom);
        RepaintRig rig (zoom);
        int step = 0;

        // The screen holds only what was repainted, so an area the editor forgot, or rounded too
        // small at a broken zoom, keeps old pixels that the full paint does not have.
        const auto check = [&]
        {
            SCOPED_TRACE (step++);
            rig.refresh();
            rig.settle();
            const auto d = compare (rig.screen, rig.fullPaint());
            EXPECT_EQ (d.pixels, 0) << "largest difference " << d.largest << " in " << d.where.toString();

            // A refresh with nothing new repaints nothing at any zoom.
            rig.refresh();
            EXPECT_TRUE (rig.recorder.take().isEmpty());
        };

        EditorScenes::everyState (rig.host, check);

        // Selects lanes 0, 1, 2, 0, 1, 2, so the selection also returns to lanes it has left.
        for (int i = 0; i < 6; ++i)
        {
            ASSERT_TRUE (rig.processor.enqueue (Command::select (i % 3)));
            rig.host.run (7, EditorScenes::phrase);
            check();
        }
    }
}

//==============================================================================
TEST (EditorZoom, AClickAt200PercentPressesWhatLiesUnderItThere)
{
    SKIP_WITHOUT_SCREEN();

    Rig rig;
    auto& editor = *rig.editor;
    editor.setZoom (2.0f);
    // Puts the editor in a window of its own, which gives it the peer that click sends its events
    // to.
    editor.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    editor.setVisible (true);

    // The layout's rectangles are in 100 % units, so a point in the window is twice as far from
    // the corner.
    const auto centreAt200 = [] (juce::Rectangle<int> area)
    { return area.toFloat().getCentre() * 2.0f; };

    // Record, on the second pedal: the place 100 % would put it is elsewhere at 200 %.
    click (editor, centreAt200 (EditorLayout::pedal ((int) Action::record)));
    EXPECT_EQ (rig.queued(), 1);
    rig.run (20);
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).state.load(), LaneActivity::recording);

    // The fourth card selects lane 4.
    click (editor, centreAt200 (EditorLayout::card (3)));
    rig.run();
    EXPECT_EQ (rig.processor.getEngine().getSelected(), 3);

    // Where the 100 % window has its Play pedal lies the 200 % window's watermark: nothing.
    click (editor, EditorLayout::pedal ((int) Action::play).toFloat().getCentre());
    // This point is not doubled. Were hits tested against unscaled places, it would press Play and
    // queue a command.
    EXPECT_EQ (rig.queued(), 0);

    // The keys press the pedals as at 100 %.
    EXPECT_TRUE (editor.keyPressed (juce::KeyPress ('1')));
    EXPECT_EQ (rig.queued(), 1);

    editor.removeFromDesktop();
}
