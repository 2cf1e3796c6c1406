/*
 * Feeds the processor a simulated host playhead and checks what the window makes of it: the sync
 * source box, the tempo and position line, and the bar count on a card. The playhead is read while
 * a block runs, and the window follows at the next refresh. RepaintRig's refreshed() also returns
 * the area that refresh repainted, so calling it once beforehand discards earlier changes.
 */
#include <gtest/gtest.h>

#include "EditorRig.h"
#include "HostPlayHead.h"
#include "editor/EditorLayout.h"

using namespace EditorTesting;

namespace
{
    /** Runs one block with a host's playhead set, then takes it away again. */
    void seeHostTempo (Rig& rig)
    {
        // The processor keeps only a pointer to this local object, so it has to be detached before
        // the function returns.
        HostPlayHead head;
        rig.processor.setPlayHead (&head);
        rig.run (1);
        rig.processor.setPlayHead (nullptr);
    }
}

TEST (SyncSource, ShowsOnlyOnceAHostsTempoArrivedAndRepaintsOnlyItsArea)
{
    RepaintRig rig;
    auto& box = rig.editor->getSyncSource();
    rig.run (3);
    rig.refreshed();
    EXPECT_FALSE (box.isVisible()) << "the app has no host tempo to offer";
    const auto before = rig.fullPaint();

    // The playhead is gone again when the window refreshes, so the box stays once a tempo has been
    // seen.
    seeHostTempo (rig);
    const auto dirty = rig.refreshed();
    EXPECT_TRUE (box.isVisible());
    EXPECT_EQ (box.getBounds(), EditorLayout::syncSource());
    EXPECT_EQ (dirty.getBounds(), EditorLayout::syncSource()) << dirty.getBounds().toString();
    EXPECT_TRUE (rig.refreshed().isEmpty());

    // The window's picture changes only where the box is.
    const auto after = rig.fullPaint();
    const auto area = EditorLayout::syncSource();
    auto changedOutside = 0, changedInside = 0;

    // Compares both paintings pixel by pixel, which also catches a change outside the area
    // reported as repainted.
    for (int y = 0; y < after.getHeight(); ++y)
        for (int x = 0; x < after.getWidth(); ++x)
            if (before.getPixelAt (x, y) != after.getPixelAt (x, y))
                ++(area.contains (x, y) ? changedInside : changedOutside);

    EXPECT_EQ (changedOutside, 0);
    EXPECT_GT (changedInside, 0);
}

TEST (SyncSource, ItsChoiceIsTheParameter)
{
    Rig rig;
    seeHostTempo (rig);
    rig.refresh();
    auto& box = rig.editor->getSyncSource();
    EXPECT_EQ (box.getText(), "LOOP");

    // Item IDs are one above the parameter value: ID 2 gives 1.0, and 0.0 selects ID 1. The
    // synchronous notification delivers the change before the next line.
    box.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (rig.host.value ("sync_source"), 1.0f);

    rig.processor.setParameterValue ("sync_source", 0.0f);
    EXPECT_EQ (box.getSelectedId(), 1);
}

//==============================================================================
TEST (HostTime, TheWindowShowsTheHostsTempoAndBarBeatRepaintingOnlyThatLineAndEachCardItsBars)
{
    RepaintRig rig;
    HostPlayHead head;
    head.numerator = 3;
    head.bpm = 100.0;
    // Bars count from 0 here and from 1 on screen. In 3/4, 4.4 is bar 5 with 0.4 * 3 = 1.2 beats
    // gone, so beat 2; 4.7 gives 2.1, so beat 3.
    head.setBar (4.4);
    rig.processor.setPlayHead (&head);
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.processor.setParameterValue ("sync_source", 1.0f);

    const auto runHost = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            // The block runs first and the head moves afterwards, so each block sees the position
            // at its start.
            rig.run (1);
            head.advance (rig.host.blockSize, rig.host.sampleRate);
        }
    };

    EXPECT_TRUE (rig.editor->hostTimeLine().isEmpty()) << "nothing before the host is followed";
    runHost (1);
    rig.refreshed();
    EXPECT_EQ (rig.editor->hostTimeLine(), "100.0 BPM   5.2") << "bar 5, its second beat of three";

    runHost (1);
    EXPECT_TRUE (rig.refreshed().isEmpty()) << "within the beat nothing changes";

    head.setBar (4.7);
    runHost (1);
    const auto dirty = rig.refreshed();
    EXPECT_EQ (rig.editor->hostTimeLine(), "100.0 BPM   5.3");
    EXPECT_EQ (dirty.getBounds(), EditorLayout::hostTime()) << dirty.getBounds().toString();

    // A loop recorded from one bar line to the one two bars on shows its two bars on its card.
    const auto pressRecord = [&]
    {
        rig.processor.setParameterValue (Parameters::pedalID ((int) Action::record), 1.0f);
        runHost (1);
        rig.processor.setParameterValue (Parameters::pedalID ((int) Action::record), 0.0f);
        runHost (1);
    };

    pressRecord();
    while (head.bar() < 6.5)
        runHost (1);

    pressRecord();
    while (head.bar() < 7.2)
        runHost (1);

    rig.refreshed();
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).bars.load(), 2);
    EXPECT_EQ (rig.editor->getCard (0).multipleText(), "2 BARS");

    rig.processor.setParameterValue ("sync_source", 0.0f);
    runHost (1);
    rig.refreshed();
    EXPECT_TRUE (rig.editor->hostTimeLine().isEmpty()) << "gone with the host";
    EXPECT_NE (rig.editor->getCard (0).multipleText(), "2 BARS");

    // The head is declared after the rig and so destroyed before it; detaching leaves the
    // processor no dangling pointer.
    rig.processor.setPlayHead (nullptr);
}
