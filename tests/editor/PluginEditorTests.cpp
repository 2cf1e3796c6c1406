/*
 * Drives the plugin window as a player would, with made-up mouse events, key presses and menu
 * results, and checks what it shows, sends and writes. A gesture mostly puts a command in the
 * processor's queue, running audio blocks lets the engine act on it, and a refresh brings the
 * published state to cards, pedals and text. A test that skips the run or the refresh therefore
 * checks the stage before it. The repaint tests compare dirty areas and pixels instead of texts.
 * Service hooks, the HOME variable and open boxes are shared by the whole process, so the tests
 * that change them put them back.
 */
#include <gtest/gtest.h>

#include "EditorRig.h"
#include "EditorScenes.h"
#include "HostPlayHead.h"
#include "editor/SaveTarget.h"

#include <sys/stat.h>

using namespace EditorTesting;

//==============================================================================
TEST (EditorFrame, BuildsTheFixedWindowWithBoundControlsAndWiredChildren)
{
    // The layout is pinned in literal pixels, so a moved control fails here by name. Cards are 154
    // wide and step by 165, which leaves gaps of 11: card 5 starts at 28 + 825 = 853 and ends at
    // 1007. Knobs are 135 wide and step by 160, so their gaps are 25.
    Rig rig;
    auto& editor = *rig.editor;

    EXPECT_EQ (editor.getWidth(), 1040);
    EXPECT_EQ (editor.getHeight(), 770);
    EXPECT_TRUE (editor.isResizable());  // at 100 % until zoomed: see ZoomTests.cpp
    // Compares addresses, not contents: the window must use the look object it holds itself, which
    // its child controls then inherit through JUCE's parent lookup.
    EXPECT_EQ (&editor.getLookAndFeel(), &editor.getLook());
    EXPECT_EQ (editor.getBoundLane(), 0);
    // Seven lane attachments match the six knobs and the pan slider, which are re-attached when
    // the window binds another lane. The two global ones and the three toggles do not depend on
    // the lane.
    EXPECT_EQ (editor.getAttachmentCounts().lane, 7u);
    EXPECT_EQ (editor.getAttachmentCounts().global, 2u);
    EXPECT_EQ (editor.getAttachmentCounts().toggles, 3u);

    // Pedals are 188 wide and step by 199, again with gaps of 11. The last one ends at 824 + 188 =
    // 1012, which leaves 28 on the right of a 1040 window, the same margin as on the left.
    const std::array<juce::Rectangle<int>, 5> pedalBounds { { { 28, 609, 188, 116 }, { 227, 609, 188, 116 }, { 426, 609, 188, 116 }, { 625, 609, 188, 116 }, { 824, 609, 188, 116 } } };

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        EXPECT_EQ (rig.cardArea (lane), juce::Rectangle<int> (28 + 165 * lane, 124, 154, 160));
        EXPECT_EQ (rig.card (lane).getTitle(), "Loop " + juce::String (lane + 1));
        EXPECT_TRUE (rig.card (lane).onPopupMenu != nullptr);
        // The lane index doubles as a knob index from here on, because there are six of each. Knob
        // i stands for the i-th parameter of the bound lane and has nothing to do with lane i.
        EXPECT_EQ (editor.getKnobSlider (lane).getBounds(), juce::Rectangle<int> (53 + 160 * lane, 388, 135, 119));
        EXPECT_EQ (editor.getKnobSlider (lane).getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (editor.getKnobSlider (lane).getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_TRUE (editor.getKnobSlider (lane).isTextBoxEditable());
        EXPECT_EQ (editor.getKnobLabel (lane).getBounds(), juce::Rectangle<int> (53 + 160 * lane, 510, 135, 23));
    }

    // Captions are in knob order, the same order as the parameter stems in EditorBind. They need
    // not match the parameter names: the second knob reads MOTION while its parameter is "slice".
    const std::array<const char*, 6> captions { "RATE", "MOTION", "DIRT", "ECHO", "TONE", "LEVEL" };

    for (size_t i = 0; i < captions.size(); ++i)
        EXPECT_EQ (editor.getKnobLabel ((int) i).getText(), captions[i]);

    for (int i = 0; i < numActions; ++i)
    {
        EXPECT_EQ (rig.pedal (i).getBounds(), pedalBounds[(size_t) i]);
        EXPECT_EQ (rig.pedal (i).getIndex(), i);
        EXPECT_TRUE (rig.pedal (i).onPopupMenu != nullptr);
    }

    EXPECT_EQ (editor.getSessionButton().getBounds(), juce::Rectangle<int> (875, 27, 137, 32));
    EXPECT_EQ (editor.getSessionButton().getButtonText(), "SESSION  +");
    EXPECT_EQ (editor.getSyncToggle().getBounds(), juce::Rectangle<int> (28, 78, 160, 25));
    EXPECT_EQ (editor.getSceneToggle().getBounds(), juce::Rectangle<int> (203, 78, 160, 25));
    EXPECT_EQ (editor.getSplitToggle().getBounds(), juce::Rectangle<int> (378, 78, 180, 25));
    EXPECT_EQ (editor.getDrySlider().getBounds(), juce::Rectangle<int> (115, 551, 190, 26));
    EXPECT_EQ (editor.getPanSlider().getBounds(), juce::Rectangle<int> (436, 551, 190, 26));
    EXPECT_EQ (editor.getOutputSlider().getBounds(), juce::Rectangle<int> (796, 551, 210, 26));
    EXPECT_EQ (editor.getOutputSlider().getTextBoxPosition(), juce::Slider::TextBoxRight);

    // The toggles follow their parameters both ways.
    EXPECT_FALSE (editor.getSyncToggle().getToggleState());
    // One toggle is driven from the parameter and another from the control, so both directions of
    // the attachment are covered. The synchronous notification matters: listeners run before
    // setToggleState returns, and the parameter can be read on the next line without a message
    // loop.
    rig.processor.setParameterValue ("scene", 1.0f);
    EXPECT_TRUE (editor.getSceneToggle().getToggleState());
    editor.getSplitToggle().setToggleState (true, juce::sendNotificationSync);
    EXPECT_GT (rig.processor.getValueTree().getRawParameterValue ("split")->load(), 0.5f);
    // The raw parameter value is in the slider's own units, not normalised to 0 to 1, so -12 set
    // on the slider must read back as -12.
    editor.getOutputSlider().setValue (-12.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (rig.processor.getValueTree().getRawParameterValue ("output")->load(), -12.0f);
}

TEST (EditorFrame, ClosingAndReopeningShowsTheSameLanesAndSelection)
{
    Rig rig;
    rig.recordLoop (50);
    // Lanes count from 0 in commands but from 1 in parameter IDs and titles: lane 3 here is
    // "l4_echo" and "LOOP 04" below.
    rig.post (Command::select (3));
    rig.processor.setParameterValue ("l4_echo", 0.5f);

    // The old window has to go first. Without the reset, the assignment would build the second
    // window while the first was still alive, and two would be attached to the same processor at
    // once.
    rig.editor.reset();
    rig.editor = std::make_unique<TorvelEditor> (rig.processor);

    EXPECT_EQ (rig.editor->getBoundLane(), 3);
    EXPECT_NEAR (rig.editor->getKnobSlider (3).getValue(), 0.5, 1.0e-6);
    EXPECT_EQ (rig.card (0).statusWord(), "PLAYING");
    EXPECT_EQ (rig.editor->laneTitle(), "LOOP 04   /   ORIGINAL");
}

//==============================================================================
TEST (EditorBind, MovesOnlyTheBoundLanesParameters)
{
    Rig rig;
    auto& editor = *rig.editor;
    // Lane 3 is bound directly on the window, without a select command, so the test isolates which
    // parameters the controls move from how the selection travels.
    editor.bind (3);

    const std::array<const char*, 6> stems { "rate", "slice", "dirt", "echo", "tone", "level" };

    for (size_t i = 0; i < stems.size(); ++i)
    {
        SCOPED_TRACE (stems[i]);
        auto& knob = editor.getKnobSlider ((int) i);
        const auto before = parameterValues (rig.processor);
        // The target is a fraction of each knob's own range, so one formula serves all six
        // whatever their limits. The snapshot taken just before covers the processor's parameters,
        // and the one-element list expected afterwards fails both when a stray parameter moves and
        // when none does.
        knob.setValue (knob.getMinimum() + 0.37 * (knob.getMaximum() - knob.getMinimum()), juce::sendNotificationSync);
        EXPECT_EQ (changedParameters (before, parameterValues (rig.processor)),
                   std::vector<juce::String> { Parameters::laneID (3, stems[i]) });
    }

    const auto before = parameterValues (rig.processor);
    editor.getPanSlider().setValue (-0.5, juce::sendNotificationSync);
    EXPECT_EQ (changedParameters (before, parameterValues (rig.processor)), std::vector<juce::String> { "l4_pan" });
    // The loop left echo at 37 % of its range of 0 to 0.85, which is 0.3145. Moving the pan slider
    // afterwards must not disturb it.
    EXPECT_FLOAT_EQ (rig.processor.getValueTree().getRawParameterValue ("l4_echo")->load(), 0.37f * 0.85f);
}

TEST (EditorBind, FollowsTheSelectedValueTruncatedAndClampedAndShowsTheNewLanesValues)
{
    // A raw "selected" value and the lane it must lead to. The fraction is cut off rather than
    // rounded, so 5.9 gives 5 and 0.99 gives 0, and the result is held within 0 to 5, so 9 gives 5
    // and -3 gives 0.
    struct Case
    {
        float raw;
        int lane;
    };
    const Case cases[] { { 5.9f, 5 }, { 2.0f, 2 }, { 0.99f, 0 }, { 9.0f, 5 }, { -3.0f, 0 } };

    Rig rig;
    // Each lane that the cases can lead to gets an echo value of its own, so the echo knob alone
    // proves whose parameters are shown. A new case with another lane needs an entry in the map
    // too, since at() throws for a missing key.
    rig.processor.setParameterValue ("l6_echo", 0.6f);
    rig.processor.setParameterValue ("l3_echo", 0.2f);
    rig.processor.setParameterValue ("l1_echo", 0.1f);
    const std::map<int, double> echoes { { 0, 0.1 }, { 2, 0.2 }, { 5, 0.6 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.raw);
        // Binds a lane three away from the expected one first, for example (5 + 3) % 6 = 2 when 5
        // is expected. Otherwise a refresh that did nothing could pass on the binding left by the
        // previous case.
        rig.editor->bind ((c.lane + 3) % 6);
        // Written straight into the raw value, since 9 and -3 lie outside the six lanes and 5.9 is
        // no whole lane number.
        rig.host.raw ("selected").store (c.raw);
        rig.refresh();
        EXPECT_EQ (rig.editor->getBoundLane(), c.lane);
        EXPECT_NEAR (rig.editor->getKnobSlider (3).getValue(), echoes.at (c.lane), 1.0e-6);

        // A new window binds the same way from the start.
        TorvelEditor fresh (rig.processor);
        EXPECT_EQ (fresh.getBoundLane(), c.lane);
    }

    rig.host.raw ("selected").store (5.9f);
    rig.refresh();
    // Showing the right lane is not enough, since edits must land there as well. With 5.9
    // selected, moving the rate knob may change only "l6_rate".
    const auto before = parameterValues (rig.processor);
    rig.editor->getKnobSlider (0).setValue (1.5, juce::sendNotificationSync);
    EXPECT_EQ (changedParameters (before, parameterValues (rig.processor)), std::vector<juce::String> { "l6_rate" });
}

TEST (EditorBind, FollowsASelectionMadeByTheEngine)
{
    Rig rig;
    // Here the engine moves the selection from lane 0 to lane 1 by itself while running the block,
    // and the window learns of it only by refreshing.
    rig.post (Command::pedal (Action::next));  // NEXT LOOP
    rig.refresh();
    EXPECT_EQ (rig.editor->getBoundLane(), 1);
    EXPECT_EQ (rig.editor->laneTitle(), "LOOP 02   /   ORIGINAL");
}

//==============================================================================
TEST (EditorLaneStates, CardsAndPedalsShowEachLaneState)
{
    // What one card and the record and play pedals must show in one lane state. The play hint
    // comes last so that it can have a default: only the recording state, in which either pedal
    // closes the phrase, overrides it.
    struct Expect
    {
        const char* word;
        const char* record;
        const char* recordHint;
        bool recordLit;
        const char* play;
        bool playLit;
        const char* playHint = "KEEP PHASE WHILE MUTED";
    };

    Rig rig;
    // The pedals describe the selected lane while the card is picked by index, so callers must
    // pass the lane that is selected at that moment. The stage name goes into the trace because
    // the failing line is the same for every stage.
    const auto check = [&rig] (const char* stage, int lane, const Expect& e)
    {
        SCOPED_TRACE (stage);
        rig.refresh();
        EXPECT_EQ (rig.card (lane).statusWord(), e.word);
        EXPECT_EQ (rig.pedal (1).getButtonText(), e.record);
        EXPECT_EQ (rig.pedal (1).getHint(), e.recordHint);
        EXPECT_EQ (rig.pedal (1).isLit(), e.recordLit);
        EXPECT_EQ (rig.pedal (2).getButtonText(), e.play);
        EXPECT_EQ (rig.pedal (2).getHint(), e.playHint);
        EXPECT_EQ (rig.pedal (2).isLit(), e.playLit);
    };

    check ("empty", 0, { "EMPTY", "RECORD", "DRY GUITAR INTO THIS LANE", false, "PLAY", false });
    EXPECT_EQ (rig.card (0).infoLine(), "30 s MAX");
    EXPECT_EQ (rig.card (0).sourceLine(), "LOOP LANE");

    // At 100 blocks a second this runs 250 blocks, hence "2.5 s" on the card while the phrase is
    // still growing. Both pedals offer to finish the loop, but only the record pedal is lit.
    rig.post (Command::pedal (Action::record), 2 * blocksPerSecond + blocksPerSecond / 2);
    check ("recording", 0, { "RECORDING", "FINISH LOOP", "TAP TO CLOSE THE PHRASE", true, "FINISH LOOP", false, "TAP TO CLOSE THE PHRASE" });
    EXPECT_EQ (rig.card (0).infoLine(), "ORIGINAL / 2.5 s");

    // Each stage starts from the state the previous one left, so the order of these posts is part
    // of the test. The record pedal closes the phrase, then starts an overdub, then ends it.
    rig.post (Command::pedal (Action::record));
    check ("playing", 0, { "PLAYING", "OVERDUB", "DRY GUITAR INTO THIS LANE", false, "MUTE", true });
    EXPECT_EQ (rig.card (0).infoLine(), "ORIGINAL / 2.5 s");

    rig.post (Command::pedal (Action::record));
    check ("overdubbing", 0, { "OVERDUB", "END OVERDUB", "LAYERING INTO THIS LOOP", true, "MUTE", true });

    rig.post (Command::pedal (Action::record));
    check ("overdub ended", 0, { "PLAYING", "OVERDUB", "DRY GUITAR INTO THIS LANE", false, "MUTE", true });

    rig.post (Command::pedal (Action::play));
    check ("muted", 0, { "MUTED", "OVERDUB", "DRY GUITAR INTO THIS LANE", false, "PLAY", false });

    // Morphing works on a muted lane as well: the mode word steps from ORIGINAL to REVERSE while
    // the length stays at 2.5 s.
    rig.post (Command::pedal (Action::morph));
    EXPECT_EQ (rig.card (0).infoLine(), "REVERSE / 2.5 s");

    // With sync on, a second lane waits for the first loop's boundary.
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.post (Command::select (1));
    rig.post (Command::pedal (Action::record));
    check ("armed", 1, { "ARMED / WAIT", "CANCEL", "ARMED: TAP TO CANCEL", false, "PLAY", false });
    // While the lane is armed, a second press of the record pedal withdraws the request. Nothing
    // was recorded, so the lane goes back to EMPTY and not to a loop of zero length.
    rig.post (Command::pedal (Action::record));
    check ("armed cancelled", 1, { "EMPTY", "RECORD", "DRY GUITAR INTO THIS LANE", false, "PLAY", false });
}

TEST (EditorLaneStates, CloneShowsCopyingThenItsSourceEverywhere)
{
    Rig rig;
    // The source is two seconds long so that its copy cannot finish in the block that starts it.
    // That leaves a moment in which the copying state can be observed.
    rig.recordLoop (2 * blocksPerSecond);
    rig.post (Command::pedal (Action::clone));
    rig.refresh();

    // The selection moves to the clone at once, before its audio is there. The card already names
    // its source, but it shows "30 s MAX" like an empty lane because no length has been published
    // yet.
    EXPECT_EQ (rig.editor->selectedLane(), 1);
    EXPECT_EQ (rig.card (1).statusWord(), "COPYING...");
    EXPECT_EQ (rig.card (1).sourceLine(), "CLONE OF 1");
    EXPECT_EQ (rig.card (1).infoLine(), "30 s MAX");
    EXPECT_EQ (rig.card (0).sourceLine(), "LOOP LANE");
    EXPECT_EQ (rig.editor->laneOrigin(), "INDEPENDENT CLONE OF LOOP 1");
    EXPECT_EQ (rig.editor->statusLine(), TorvelTexts::notices[3]);
    EXPECT_EQ (rig.pedal (3).getButtonText(), "CLONE");
    // The clone pedal keeps its caption and changes only its hint while a copy is under way.
    EXPECT_EQ (rig.pedal (3).getHint(), "WAIT: A CLONE IS COPYING");
    EXPECT_FALSE (rig.pedal (3).isLit());

    // Forty blocks are enough for the copy to complete, after which the clone takes over the
    // source's length and plays.
    rig.run (40);
    rig.refresh();
    EXPECT_EQ (rig.card (1).statusWord(), "PLAYING");
    EXPECT_EQ (rig.card (1).infoLine(), "ORIGINAL / 2.0 s");
    EXPECT_EQ (rig.editor->statusLine(), "Loop 2 is an independent clone of loop 1. Morph it without changing the source.");
    EXPECT_EQ (rig.pedal (3).getHint(), "OWN AUDIO / OWN EFFECTS");
    EXPECT_EQ (rig.editor->laneTitle(), "LOOP 02   /   ORIGINAL");

    // The origin text belongs to the selected lane. Back on the source it must read as an original
    // recording, which shows that cloning did not mark the source.
    rig.post (Command::select (0));
    EXPECT_EQ (rig.editor->laneOrigin(), "ORIGINAL RECORDING");
}

TEST (EditorLaneStates, InfoLineTreatsAZeroSampleRateAsOne)
{
    // The engine publishes the rate it was prepared at, which a host may make 0.
    EXPECT_EQ (TorvelTexts::laneInfo (4800, 0.0, MorphMode::original), "ORIGINAL / 4800.0 s");

    // The card shows that line for its lane's published length, rate and mode.
    Rig rig;
    // Ten blocks at 100 a second are 0.1 s, the shortest length the line can show apart from zero,
    // as it has one decimal.
    rig.recordLoop (10);
    EXPECT_EQ (rig.card (0).infoLine(), "ORIGINAL / 0.1 s");
}

//==============================================================================
TEST (EditorRefresh, PedalCaptionsFollowSceneSelectionAndMode)
{
    Rig rig;
    rig.recordLoop (50);

    struct Case
    {
        bool scene;
        bool playing;
        const char* text;
        const char* hint;
        bool lit;
    };
    // The row order matters. A loop just recorded is playing and the test can only mute it, so the
    // playing rows come first and the muted ones last. The rows also separate two causes: the
    // scene switch decides between MUTE or PLAY and TAKE, while the lamp follows playing alone.
    const Case cases[] { { false, true, "MUTE", "KEEP PHASE WHILE MUTED", true },
                         { true, true, "TAKE", "CROSSFADE TO THIS LOOP", true },
                         { true, false, "TAKE", "CROSSFADE TO THIS LOOP", false },
                         { false, false, "PLAY", "KEEP PHASE WHILE MUTED", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        rig.processor.setParameterValue ("scene", c.scene ? 1.0f : 0.0f);

        if (rig.processor.getEngine().getStatus (0).playing.load() != c.playing)
            rig.post (Command::muteAll());  // only ever needed to mute

        rig.refresh();
        EXPECT_EQ (rig.pedal (2).getButtonText(), c.text);
        EXPECT_EQ (rig.pedal (2).getHint(), c.hint);
        EXPECT_EQ (rig.pedal (2).isLit(), c.lit);
    }

    struct Focus
    {
        int lane;
        const char* hint;
    };
    // Hints count lanes from 1 and wrap at the end, so lane 5 reads "6 > 1". The loop finishes on
    // that lane, and the mode cases below rely on it.
    for (const auto& f : { Focus { 0, "FOCUS 1  >  2" }, Focus { 4, "FOCUS 5  >  6" }, Focus { 5, "FOCUS 6  >  1" } })
    {
        rig.post (Command::select (f.lane));
        rig.refresh();
        EXPECT_EQ (rig.pedal (0).getButtonText(), "NEXT LOOP");
        EXPECT_EQ (rig.pedal (0).getHint(), f.hint);
        EXPECT_FALSE (rig.pedal (0).isLit());
    }

    struct Mode
    {
        float mode;
        const char* hint;
        bool lit;
        const char* title;
    };
    // Lane 5 is still selected from the loop above, hence LOOP 06 here and "l6_mode" below. The
    // hint names the mode after the current one, so 3 (DOUBLE-SPEED) announces STUTTER and 5, the
    // last, announces ORIGINAL. The lamp is dark only for mode 0.
    const Mode modes[] { { 0.0f, "NEXT: REVERSE", false, "LOOP 06   /   ORIGINAL" },
                         { 3.0f, "NEXT: STUTTER", true, "LOOP 06   /   DOUBLE-SPEED" },
                         { 5.0f, "NEXT: ORIGINAL", true, "LOOP 06   /   DRIFT" } };

    for (const auto& m : modes)
    {
        SCOPED_TRACE (m.hint);
        rig.processor.setParameterValue ("l6_mode", m.mode);
        rig.refresh();
        EXPECT_EQ (rig.pedal (4).getButtonText(), "MORPH");
        EXPECT_EQ (rig.pedal (4).getHint(), m.hint);
        EXPECT_EQ (rig.pedal (4).isLit(), m.lit);
        EXPECT_EQ (rig.editor->laneTitle(), m.title);
    }

    // The morph pedal wraps DRIFT round to ORIGINAL.
    rig.post (Command::pedal (Action::morph));
    rig.refresh();
    EXPECT_EQ (rig.editor->laneTitle(), "LOOP 06   /   ORIGINAL");
}

TEST (EditorRefresh, MidiLinesShowAssignmentsAndTheListeningPedal)
{
    Rig rig;
    // One number holds both kinds of assignment: 0 to 127 is a controller, 128 and up is a note
    // plus 128, and -1 means none. So 188 reads as note 60, and the neighbours 127 and 128 test
    // the border between controller 127 and note 0.
    const std::array<float, 5> bindings { 64.0f, 188.0f, 127.0f, -1.0f, 128.0f };
    const std::array<const char*, 5> texts { "MIDI CC 64", "MIDI NOTE 60", "MIDI CC 127", "RIGHT CLICK: MIDI LEARN", "MIDI NOTE 0" };

    for (int p = 0; p < 5; ++p)
        rig.processor.setParameterValue ("midi" + juce::String (p), bindings[(size_t) p]);

    rig.refresh();

    for (size_t p = 0; p < 5; ++p)
    {
        EXPECT_EQ (rig.pedal ((int) p).getMidiText(), texts[p]);
        EXPECT_FALSE (rig.pedal ((int) p).isLearning());
    }

    // Learn slots count from 1, since 0 means that nothing is learning. Slot 4 is therefore pedal
    // 3, the one expected to listen below.
    rig.processor.setLearnSlot (4);
    rig.refresh();

    for (int p = 0; p < 5; ++p)
    {
        SCOPED_TRACE (p);
        EXPECT_EQ (rig.pedal (p).isLearning(), p == 3);
        // Listening replaces the assignment text on that pedal only. Pedal 3 has no assignment
        // here, and the other four must keep showing theirs.
        EXPECT_EQ (rig.pedal (p).getMidiText(), p == 3 ? juce::String ("LISTENING...") : juce::String (texts[(size_t) p]));
    }
}

//==============================================================================
TEST (EditorStatusLine, ShowsTheNoticeOfEachCodeClampedAndRestoringAboveAll)
{
    Rig rig;

    // Runs past both ends of the notice table on purpose. Codes -3 to -1 must show the first text
    // and codes from numNotices up the last, so a bad code never reads outside the table.
    for (int code = -3; code <= numNotices + 2; ++code)
    {
        SCOPED_TRACE (code);
        rig.setNotice ((Notice) code);
        // The same clamp as the window must apply, worked out here independently. Two notices,
        // historyFull and memoryLow, carry a loop number in their text, so they are expected in
        // full instead of being looked up in the table.
        const auto clamped = juce::jlimit (0, numNotices - 1, code);
        const auto expected = clamped == (int) Notice::historyFull ? juce::String ("Undo history full on loop 1.")
                              : clamped == (int) Notice::memoryLow ? juce::String ("Memory low on loop 1. What is recorded is kept; close other programs and try again.")
                                                                   : juce::String (TorvelTexts::notices[(size_t) clamped]);
        EXPECT_EQ (rig.editor->statusLine(), expected);
    }

    // The one notice that names its lane.
    EXPECT_EQ (TorvelTexts::eventText ({ EngineEvent::notice, 4, (int) Notice::historyFull }, 48000.0), "Undo history full on loop 5.");

    EXPECT_EQ (juce::String (TorvelTexts::notices[0]), "Ready. Record a phrase. Clone it. Make it something else.");
    EXPECT_EQ (juce::String (TorvelTexts::notices[7]), "30-second limit reached. Your phrase is now looping.");

    // A restore stays pending until an audio block takes it in. No block runs inside the loop
    // below, so each notice is raised while the restoring text has to cover it.
    rig.beginRestore();
    ASSERT_TRUE (rig.processor.isRestoring());

    for (const auto code : { 0, 3, 6 })
    {
        rig.setNotice ((Notice) code);
        EXPECT_EQ (rig.editor->statusLine(), "RESTORING LOOP AUDIO...");
    }

    // One block is enough to take the bank in and end the restoring state.
    rig.run();
    EXPECT_FALSE (rig.processor.isRestoring());
}

TEST (EditorStatusLine, FollowsNoticesTheEngineRaises)
{
    // The same press of the record pedal starts, closes or restarts a phrase depending on the
    // lane's state, so the steps form one story and cannot be reordered.
    const auto record = Command::pedal (Action::record);
    struct Step
    {
        const char* what;
        Command command;
        int blocks;
        juce::String line;
    };
    // The block count is what makes the two closings differ. A phrase closed after a single block
    // is too short and dropped, while one of 50 blocks, 0.5 s, is kept and reported with its
    // length. During those 50 blocks the recording text must stay.
    const Step steps[] { { "play an empty lane", Command::pedal (Action::play), 1, TorvelTexts::notices[(size_t) Notice::empty] },
                         { "start a phrase", record, 1, "Loop 1 recording. Record or Play closes the phrase." },
                         { "close it too soon", record, 1, TorvelTexts::notices[(size_t) Notice::tooShort] },
                         { "record a phrase", record, 50, "Loop 1 recording. Record or Play closes the phrase." },
                         { "close it", record, 1, "Loop 1 closed: 0.5 s." },
                         { "clear it", Command::clear (0), 1, TorvelTexts::notices[(size_t) Notice::cleared] } };

    Rig rig;

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        rig.post (s.command, s.blocks);
        EXPECT_EQ (rig.editor->statusLine(), s.line);
    }
}

TEST (EditorStatusLine, ShowsRestoringUntilALoadedBankIsIn)
{
    // The bank comes from a second processor, so whatever the first rig shows later can only have
    // arrived through the state data.
    Rig source;
    source.recordLoop (3 * blocksPerSecond);
    juce::MemoryBlock bank;
    source.processor.getStateInformation (bank);

    Rig rig;
    rig.processor.setStateInformation (bank.getData(), (int) bank.getSize());
    EXPECT_EQ (rig.editor->statusLine(), "RESTORING LOOP AUDIO...");

    // The bank is in at the start of the next block, before the click's command.
    rig.card (2).mouseDown (mouseEvent (rig.card (2), leftButton));
    // One block does both jobs: it takes the bank in, then runs the click. The source had lane 0
    // selected, so if the order were reversed the bank would overwrite the click and lane 0 would
    // be selected instead of 2.
    rig.run();
    ASSERT_FALSE (rig.processor.isRestoring());
    EXPECT_EQ (rig.editor->selectedLane(), 2);
    // Back to the restored lane, with another block and a refresh, so that the checks below see
    // settled state and not the text left from the restore.
    rig.post (Command::select (0));
    rig.run();
    rig.refresh();
    EXPECT_NE (rig.editor->statusLine(), "RESTORING LOOP AUDIO...");
    EXPECT_EQ (rig.card (0).statusWord(), "PLAYING");
    EXPECT_EQ (rig.card (0).infoLine(), "ORIGINAL / 3.0 s");
}

//==============================================================================
TEST (EditorPaint, DrawsThePaletteOfWindowCardsAndPedals)
{
    Rig rig;
    rig.post (Command::pedal (Action::record), 20);  // lane 1 records its first pass

    // Scale 2 puts the one-pixel outlines on whole device pixels.
    const auto image = rig.snapshot (2.0f);
    // Takes window coordinates and doubles them for the image at scale 2. The outline probe
    // instead reads the second device row of the top edge, half-way across, where the corners have
    // no influence.
    const auto at = [&image] (int x, int y)
    { return image.getPixelAt (2 * x, 2 * y); };
    const auto outlineAt = [&image] (juce::Rectangle<int> card)
    { return image.getPixelAt (2 * card.getCentreX(), 2 * card.getY() + 1); };

    EXPECT_COLOUR (at (5, 5), colours::bg);
    EXPECT_COLOUR (at (1030, 760), colours::bg);
    EXPECT_COLOUR (at (20, 330), colours::bg);

    // Two cards side by side in one picture: lane 0, selected and recording, and lane 3, neither.
    // Both are probed at the same offsets, so a difference comes from state and not from position.
    const auto selected = rig.cardArea (0);
    const auto other = rig.cardArea (3);
    // Offset (77, 104) is the horizontal middle of the card, just above the status word that
    // starts at 110, so the probe hits plain background.
    EXPECT_COLOUR (at (selected.getX() + 77, selected.getY() + 104), selectedBody);
    EXPECT_COLOUR (outlineAt (selected), colours::accent);
    EXPECT_COLOUR (at (other.getX() + 77, other.getY() + 104), colours::panel);
    EXPECT_COLOUR (outlineAt (other), cardOutline);

    // Recording: number, dot and word in warm; nothing in the selected lane's accent.
    const auto numberArea = juce::Rectangle<int> (14, 11, 45, 28) + selected.getPosition();
    const auto wordArea = juce::Rectangle<int> (14, 110, 126, 18) + selected.getPosition();
    const auto scaled = [] (juce::Rectangle<int> r)
    { return r * 2; };
    // Text edges are antialiased and few of their pixels have the pure colour, so text is checked
    // by a minimum count within an area. The absence of a colour can be checked exactly, as a
    // count of zero.
    EXPECT_GT (countNear (image, scaled (numberArea), colours::warm), 40);
    EXPECT_EQ (countNear (image, scaled (numberArea), colours::accent), 0);
    EXPECT_GT (countNear (image, scaled (wordArea), colours::warm), 20);
    EXPECT_COLOUR (at (selected.getX() + 133, selected.getY() + 22), colours::warm);

    // An empty card draws number and dot in dim, and a faint row of ticks.
    EXPECT_COLOUR (at (other.getX() + 133, other.getY() + 22), colours::dim);
    EXPECT_GT (countNear (image, scaled (numberArea.withX (other.getX() + 14)), colours::dim), 40);
    // The first tick spans y 81.6 to 82.4, so it covers 0.8 of this device pixel.
    EXPECT_COLOUR (at (other.getX() + 14, other.getY() + 82),
                   colours::panel.interpolatedWith (colours::dim, 0.15f * 0.8f));

    // Pedal 1 is lit while recording: warm indicator and outline; pedal 2 is idle.
    const auto recordPedal = rig.pedal (1).getBounds();
    const auto playPedal = rig.pedal (2).getBounds();
    EXPECT_COLOUR (at (recordPedal.getX() + 25, recordPedal.getY() + 15), colours::warm);
    EXPECT_COLOUR (image.getPixelAt (2 * recordPedal.getCentreX(), 2 * recordPedal.getY() + 1), colours::warm);
    EXPECT_COLOUR (at (playPedal.getX() + 25, playPedal.getY() + 15), pedalIdleIndicator);
    EXPECT_COLOUR (image.getPixelAt (2 * playPedal.getCentreX(), 2 * playPedal.getY() + 1), pedalOutline);
}

TEST (EditorPaint, PlayingLaneLightsThePlayPedalAndTheRoseDot)
{
    Rig rig;
    // The loop plays in lane 0 while lane 1 is selected, so playing and being selected can be told
    // apart. The card must show the rose dot without the selected background.
    rig.recordLoop (30);
    rig.post (Command::select (1));

    const auto image = rig.snapshot();
    const auto playing = rig.cardArea (0);
    const auto playPedal = rig.pedal (2).getBounds();
    const auto morphPedal = rig.pedal (4).getBounds();

    EXPECT_COLOUR (image.getPixelAt (playing.getX() + 133, playing.getY() + 22), colours::rose);
    EXPECT_COLOUR (image.getPixelAt (playing.getX() + 77, playing.getY() + 104), colours::panel);

    // The selected lane 2 is empty: the play pedal stays dark until lane 1 is selected again.
    EXPECT_COLOUR (image.getPixelAt (playPedal.getX() + 25, playPedal.getY() + 15), pedalIdleIndicator);

    rig.post (Command::select (0));
    // A mode other than 0 lights the morph pedal too, so the second picture checks both lamps at
    // once. The first picture is kept as a separate image, taken before lane 0 was selected again.
    rig.processor.setParameterValue ("l1_mode", 2.0f);
    const auto lit = rig.snapshot();
    EXPECT_COLOUR (lit.getPixelAt (playPedal.getX() + 25, playPedal.getY() + 15), colours::accent);
    EXPECT_COLOUR (lit.getPixelAt (morphPedal.getX() + 25, morphPedal.getY() + 15), colours::accent);
    EXPECT_GT (countNear (lit, juce::Rectangle<int> (14, 62, 160, 17) + playPedal.getPosition(), colours::accent), 10);
}

TEST (EditorPaint, StatusLineIsWarmOnlyForTheWorkingNotice)
{
    Rig rig;
    const juce::Rectangle<int> statusArea { 28, 735, 830, 22 };

    for (const auto code : { Notice::ready, Notice::working, Notice::cloneReady })
    {
        SCOPED_TRACE ((int) code);
        rig.setNotice (code);
        const auto image = rig.snapshot();
        // Comparing the two conditions for equality tests both directions in one line: for the
        // working notice warm must be present, and for the others it must be missing. The dim
        // check is the mirror image, so a line drawn in both colours fails.
        EXPECT_EQ (countNear (image, statusArea, colours::warm) > 10, code == Notice::working);
        EXPECT_EQ (countNear (image, statusArea, colours::dim) > 10, code != Notice::working);
    }
}

TEST (EditorPaint, LearningPedalHasAWarmOutlineAndMidiLineWhileLit)
{
    Rig rig;
    rig.recordLoop (30);
    rig.processor.setLearnSlot (3);  // pedal 2 learns while its lane plays

    const auto image = rig.snapshot (2.0f);
    const auto pedal = rig.pedal (2).getBounds();

    EXPECT_COLOUR (image.getPixelAt (2 * pedal.getCentreX(), 2 * pedal.getY() + 1), colours::warm);
    // Learning and playing have separate marks. The outline turns warm for learning while the
    // indicator keeps the accent colour for playing, so neither state hides the other.
    EXPECT_COLOUR (image.getPixelAt (2 * (pedal.getX() + 25), 2 * (pedal.getY() + 15)), colours::accent);
    EXPECT_GT (countNear (image, (juce::Rectangle<int> (14, 88, 160, 17) + pedal.getPosition()) * 2, colours::warm), 20);
}

//==============================================================================
TEST (EditorLook, RotaryKnobDrawsTrackValueArcAndStaysRoundAndCentred)
{
    TorvelLook look;
    juce::Slider slider;
    // The angles come from a default slider, so the arc positions below follow JUCE's own sweep of
    // 1.2 pi to 2.8 pi, measured clockwise from the top.
    const auto params = slider.getRotaryParameters();

    // Calls the look directly on an image cleared to black, with no window involved. Any pixel
    // that is still black afterwards was not drawn on.
    const auto draw = [&] (int w, int h, float position)
    {
        juce::Image image (juce::Image::RGB, w, h, true);
        juce::Graphics g (image);
        look.drawRotarySlider (g, 0, 0, w, h, position, params.startAngleRadians, params.endAngleRadians, slider);
        return image;
    };

    // In a wide area the radius follows the height: r = (100 - 18) / 2 = 41 around (100, 50).
    const auto leftOfCentre = [] (const juce::Image& image)
    { return image.getPixelAt (100 - 41, 50); };
    // The leftmost point of the ring lies at 1.5 pi, which the value arc reaches at (1.5 - 1.2) /
    // 1.6 = 0.1875. So at 0 and 0.1 that point is still track, and at 1 it is covered.
    EXPECT_COLOUR (leftOfCentre (draw (200, 100, 0.0f)), knobTrack);
    EXPECT_COLOUR (leftOfCentre (draw (200, 100, 0.1f)), knobTrack);
    EXPECT_COLOUR (leftOfCentre (draw (200, 100, 1.0f)), colours::accent);

    // Half way the value arc ends at the top: the right-hand side is still track.
    const auto wide = draw (200, 100, 0.5f);
    EXPECT_COLOUR (wide.getPixelAt (100 + 41, 50), knobTrack);
    // At 50 from the centre, the probes lie beyond the radius of 41 but inside the wide image.
    // Black there shows that the knob did not stretch with the width, and equal colours 20 to
    // either side show that it is centred.
    EXPECT_COLOUR (wide.getPixelAt (100 - 50, 50), juce::Colours::black);
    EXPECT_COLOUR (wide.getPixelAt (100 + 50, 50), juce::Colours::black);
    EXPECT_COLOUR (wide.getPixelAt (120, 50), wide.getPixelAt (80, 50));

    // The pointer stands straight up at the middle position.
    EXPECT_COLOUR (wide.getPixelAt (100, 50 - 24), colours::ink);

    // In a tall one it follows the width, centred the same way.
    const auto tall = draw (100, 200, 1.0f);
    // The same radius of 41 results, now from the width: (100 - 18) / 2, around (50, 100). The
    // spare height above the knob must stay black.
    EXPECT_COLOUR (tall.getPixelAt (50 - 41, 100), colours::accent);
    EXPECT_COLOUR (tall.getPixelAt (50, 100 - 50), juce::Colours::black);

    // Too small for a knob: nothing is drawn.
    for (const auto size : { juce::Point<int> (18, 60), juce::Point<int> (60, 10) })
    {
        // Taking 18 off the smaller side leaves 0 for the first size and -8 for the second, so
        // there is no radius to draw with. The tolerance of 0 makes the count exact: a single
        // touched pixel fails.
        const auto tiny = draw (size.x, size.y, 0.7f);
        EXPECT_EQ (countNear (tiny, tiny.getBounds(), juce::Colours::black, 0), size.x * size.y);
    }
}

TEST (EditorLook, SetsTheColoursOfTheStandardControls)
{
    const TorvelLook look;
    // Standard JUCE controls find their colours through these IDs, so an entry missing from the
    // look would fall back to JUCE's own palette. The transparent text box outline is what removes
    // the frame around slider values.
    const std::pair<int, juce::Colour> expected[] {
        { juce::TextButton::buttonColourId, colours::panel },
        { juce::TextButton::textColourOffId, colours::ink },
        { juce::ToggleButton::textColourId, colours::dim },
        { juce::ToggleButton::tickColourId, colours::accent },
        { juce::Slider::thumbColourId, colours::accent },
        { juce::Slider::trackColourId, colours::accent },
        { juce::Slider::textBoxTextColourId, colours::ink },
        { juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack },
        { juce::PopupMenu::backgroundColourId, colours::panel },
        { juce::PopupMenu::textColourId, colours::ink },
        { juce::PopupMenu::highlightedBackgroundColourId, colours::accent },
        { juce::PopupMenu::highlightedTextColourId, colours::bg },
    };

    for (const auto& [id, colour] : expected)
        EXPECT_EQ (look.findColour (id), colour) << std::hex << id;
}

//==============================================================================
namespace
{
    /** What a refresh repainted outside the meters, which follow the signal (MeterTests.cpp). */
    juce::RectangleList<int> apartFromMeters (juce::RectangleList<int> dirty)
    {
        // The list is a copy, so cutting the meters out leaves the caller's dirty areas whole.
        dirty.subtract (EditorLayout::inputMeter());
        dirty.subtract (EditorLayout::outputMeter());
        return dirty;
    }

    // The strip spans the full card width, and only its rows are limited. The casts cut fractions
    // off, so the extra 1 at the bottom takes in a row that the line covers only partly.
    juce::Rectangle<int> playheadRows (const RepaintRig& rig, int lane)
    {
        namespace Face = EditorLayout::CardFace;
        const auto card = EditorLayout::card (lane);
        juce::ignoreUnused (rig);
        return card.withY (card.getY() + (int) Face::playheadTop).withBottom (card.getY() + (int) Face::playheadBottom + 1);
    }

    /** The strip of a card's running clock, in the window. */
    juce::Rectangle<int> clockStrip (int lane)
    {
        const auto card = EditorLayout::card (lane);
        return EditorLayout::CardFace::clock (card.getWidth()) + card.getPosition();
    }

    /** Each area lies inside the card's playhead rows or inside its clock strip. */
    bool insideMovingParts (const juce::RectangleList<int>& areas, const RepaintRig& rig, int lane)
    {
        // A rectangle must fit whole inside one of the two strips, so one that spans both is
        // refused. An empty list passes, which is why tests that expect movement check for
        // emptiness separately.
        for (const auto& r : areas)
            if (! playheadRows (rig, lane).contains (r) && ! clockStrip (lane).contains (r))
                return false;

        return true;
    }
}

TEST (EditorRepaint, RefreshWithNothingChangedRepaintsNothing)
{
    // A named way to bring a new rig into one state. The states are those where something is
    // animated or shown conditionally, since a refresh is most likely to repaint needlessly there.
    struct Case
    {
        const char* what;
        std::function<void (RepaintRig&)> build;
    };
    const Case cases[] {
        { "empty lanes", [] (RepaintRig&) {} },
        { "six lanes playing", [] (RepaintRig& rig)
          {
              // Each lane gets a different length, from 30 to 80 blocks, so the six playheads do
              // not move in step.
              for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
              {
                  rig.post (Command::select (lane));
                  rig.recordLoop (30 + 10 * lane);
              }
          } },
        { "recording, armed, learning", [] (RepaintRig& rig)
          {
              // Sync is switched on only after lane 1 has started. Lane 1 is then really
              // recording, while lane 2, started afterwards, has to wait armed.
              rig.recordLoop (40);
              rig.post (Command::select (1));
              rig.post (Command::pedal (Action::record), 20);
              rig.processor.setParameterValue ("sync", 1.0f);
              rig.post (Command::select (2));
              rig.post (Command::pedal (Action::record));
              rig.processor.setLearnSlot (2);
          } },
        { "sync on: multiples, clocks and a countdown", [] (RepaintRig& rig)
          {
              // Loops of 30, 60 and 90 blocks are one, two and three times the first. The seven
              // blocks that follow move the playheads off the boundary, so the play press has a
              // distance to count down.
              for (int lane = 0; lane < 3; ++lane)
              {
                  rig.post (Command::select (lane));
                  rig.recordLoop (30 + 30 * lane);
              }

              rig.processor.setParameterValue ("sync", 1.0f);
              rig.run (7);
              rig.post (Command::pedal (Action::play));
          } },
        { "restoring", [] (RepaintRig& rig)
          {
              // No block runs after this, so the restore is still pending when the refreshes are
              // compared.
              rig.recordLoop (40);
              rig.beginRestore();
          } },
        { "meters showing a clip, input muted", [] (RepaintRig& rig)
          {
              // A sine with an amplitude of 1.5 goes past full scale on its own, and the raised
              // output adds to it, so the clip mark is certain to show.
              rig.processor.setParameterValue ("output", 6.0f);
              rig.host.run (20, [] (juce::int64 n, int)
                            { return 1.5f * std::sin ((float) n * 0.05f); });
              AppServices::get().isInputMuted = []
              { return true; };
          } },
        { "layers to undo and redo, Redo learning", [] (RepaintRig& rig)
          {
              // An overdub of ten blocks makes a layer, and undoing it leaves one to redo. Learn
              // slots count from 1, hence the + 1 on the pedal index.
              rig.recordLoop (40);
              rig.post (Command::pedal (Action::record), 10);
              rig.post (Command::pedal (Action::record));
              rig.post (Command::undo (0), 8);
              rig.processor.setLearnSlot (Parameters::redoPedal + 1);
          } },
        { "a host's tempo seen: the sync source shown", [] (RepaintRig& rig)
          {
              // The play head is a local object and the processor holds only a pointer to it. It
              // must be detached before this function returns, or the next block would read a dead
              // object.
              HostPlayHead head;
              rig.processor.setPlayHead (&head);
              rig.run (2);
              rig.processor.setPlayHead (nullptr);
          } },
        { "learning in the app, an input open", [] (RepaintRig& rig)
          {
              AppServices::get().openMidiInputs = []
              { return juce::StringArray { "Pedalboard" }; };
              rig.processor.setLearnSlot (3);
          } },
        { "a file dragged over a card", [] (RepaintRig& rig)
          {
              rig.recordLoop (40);
              // The drag enters the card and neither leaves nor drops, so the card stays in its
              // hover state during the refreshes.
              rig.card (2).fileDragEnter ({ "/tmp/take.wav" }, 10, 10);
          } }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RepaintRig rig;
        c.build (rig);
        // The first refresh shows the state that was just built and may repaint anything, so its
        // result is thrown away. The two after it must find nothing to do, and the second would
        // catch a refresh that dirties the next one.
        rig.refreshed();

        // No block ran in between: nothing the window shows has moved.
        EXPECT_TRUE (rig.refreshed().isEmpty());
        EXPECT_TRUE (rig.refreshed().isEmpty());
        // The service hooks outlive the rig. Without this reset, the muted input of one case would
        // still be in force in the next case and in later tests.
        AppServices::get() = {};
    }
}

TEST (EditorRepaint, PlayheadMoveRepaintsOnlyThatCardsStrip)
{
    RepaintRig rig;
    rig.post (Command::select (2));
    // One hundred blocks make a loop of exactly one second, which fixes the numbers below: each
    // step of 3 blocks moves the line by 3 % of the loop, and 40 steps take it once past the end.
    rig.recordLoop (100);
    rig.refreshed();

    int clockRepaints = 0;

    for (int step = 0; step < 40; ++step)
    {
        SCOPED_TRACE (step);
        // The clock text is read before the blocks run, so the test knows for each step whether
        // the clock strip should repaint at all.
        const auto clockBefore = rig.card (2).clockText();
        rig.run (3);
        const auto dirty = apartFromMeters (rig.refreshed());

        ASSERT_FALSE (dirty.isEmpty());
        EXPECT_TRUE (insideMovingParts (dirty, rig, 2)) << dirty.getBounds().toString();

        // The old line and the new one, each at most 2 pixels wide (a line between pixels),
        // and the clock's strip whole when its tenth of a second has gone by.
        juce::RectangleList<int> lines (dirty), clock (dirty);
        // Both lists start as copies of the dirty area and are then cut down to one strip each, so
        // line and clock can be judged separately.
        lines.clipTo (playheadRows (rig, 2));
        clock.clipTo (clockStrip (2));

        int area = 0;
        for (const auto& r : lines)
            area += r.getWidth() * r.getHeight();
        // Allows two lines, the erased one and the new one, of 2 pixels each over the strip's
        // height. Repainting the whole strip, which is 154 wide, would go far over this.
        EXPECT_LE (area, 2 * 2 * playheadRows (rig, 2).getHeight());

        const auto clockMoved = rig.card (2).clockText() != clockBefore;
        // Checks both ways: the clock strip is dirty exactly when its text changed. When it is, it
        // must be covered whole, because new digits drawn over part of the old ones would leave
        // remains.
        EXPECT_EQ (clock.isEmpty(), ! clockMoved);
        EXPECT_TRUE (clock.isEmpty() || clock.containsRectangle (clockStrip (2)));
        clockRepaints += clockMoved ? 1 : 0;
    }

    // 1.2 s of a 1 s loop: the clock's tenths went by about a dozen times.
    EXPECT_GE (clockRepaints, 10);

    // With six lanes playing, each card repaints only its own strip.
    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        if (lane != 2)
        {
            // Lane 2 already plays, so the others are added around it, again with different
            // lengths. The refresh after the loop discards the repaints caused by selecting and
            // recording.
            rig.post (Command::select (lane));
            rig.recordLoop (30 + 10 * lane);
        }

    rig.refreshed();
    rig.run (3);
    const auto dirty = apartFromMeters (rig.refreshed());

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        juce::RectangleList<int> own (dirty);
        own.clipTo (EditorLayout::card (lane));
        EXPECT_FALSE (own.isEmpty());
        EXPECT_TRUE (insideMovingParts (own, rig, lane));
    }

    juce::RectangleList<int> cards;
    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        cards.add (EditorLayout::card (lane));
    // Whatever remains once the cards are taken away would be a pedal, title or background
    // repainted without need. The meters were removed beforehand, as they follow the signal.
    juce::RectangleList<int> elsewhere (dirty);
    elsewhere.subtract (cards);
    EXPECT_TRUE (elsewhere.isEmpty()) << elsewhere.getBounds().toString();
}

TEST (EditorRepaint, StateChangeRepaintsThatCardAndThePedalsWhoseCaptionsChange)
{
    // Lists the cards that must repaint whole and the pedals that must repaint, with everything
    // else expected untouched. The laneLines flag says whether the title does too, and blocks is
    // how long the engine runs after the command.
    struct Case
    {
        const char* what;
        Command command;
        std::vector<int> cards, pedals;
        bool laneLines;
        int blocks = 1;
    };

    // The rows run on one rig, each from the state the last one left. Selecting lane 2, for
    // instance, changes pedal 4 only because lane 1 was morphed just before: its hint goes back
    // from the mode after REVERSE to the mode after ORIGINAL. Pedal 3 reads the same for both
    // lanes and must stay clean.
    const Case cases[] {
        { "mute", Command::pedal (Action::play), { 0 }, { 2 }, false },
        { "overdub", Command::pedal (Action::record), { 0 }, { 1, 2 }, false },  // unmutes
        { "end overdub", Command::pedal (Action::record), { 0 }, { 1 }, false },
        { "morph", Command::pedal (Action::morph), { 0 }, { 4 }, true },
        { "select lane 2", Command::select (1), { 0, 1 }, { 0, 1, 2, 4 }, true },
        { "record lane 2", Command::pedal (Action::record), { 1 }, { 1, 2 }, false, 40 },  // both say FINISH LOOP
        { "close lane 2", Command::pedal (Action::play), { 1 }, { 1, 2 }, false },
        { "clone lane 2", Command::pedal (Action::clone), { 1, 2 }, { 0, 1, 2, 3 }, true },  // dimmed on lane 3
        { "copy done", Command::select (2), { 2 }, { 1, 2, 3 }, false, 10 },
    };

    RepaintRig rig;
    rig.recordLoop (50);
    rig.refreshed();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rig.post (c.command, c.blocks);

        // The block also moved lane 1's playhead, whose card repaints whole anyway.
        const auto dirty = rig.refreshed();

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto wanted = std::find (c.cards.begin(), c.cards.end(), lane) != c.cards.end();
            // Starts from the whole card and takes the dirty area away, so the rest is empty only
            // if every pixel of the card was repainted. A partial repaint counts as not covered.
            juce::RectangleList<int> covered (EditorLayout::card (lane));
            covered.subtract (dirty);
            EXPECT_EQ (covered.isEmpty(), wanted) << "card " << lane;

            if (! wanted)
            {
                // A card that is not listed may still have a loop running, such as lane 1 after
                // lane 2 is selected. Its playhead and clock may move, but nothing else on it may
                // repaint.
                juce::RectangleList<int> touched (dirty);
                touched.clipTo (EditorLayout::card (lane));
                EXPECT_TRUE (insideMovingParts (touched, rig, lane)) << "card " << lane;
            }
        }

        for (int p = 0; p < numActions; ++p)
        {
            const auto wanted = std::find (c.pedals.begin(), c.pedals.end(), p) != c.pedals.end();
            // Pedals are all or nothing: one that is not listed must not be touched at all, and a
            // listed one must be covered whole by the check below.
            EXPECT_EQ (dirty.intersects (EditorLayout::pedal (p)), wanted) << "pedal " << p;

            if (wanted)
            {
                EXPECT_TRUE (dirty.containsRectangle (EditorLayout::pedal (p))) << "pedal " << p;
            }
        }

        EXPECT_EQ (dirty.intersects (EditorLayout::laneTitle()), c.laneLines);
    }
}

TEST (EditorRepaint, RepaintingOnlyTheChangedAreasDrawsWhatAFullPaintDraws)
{
    RepaintRig rig;
    int step = 0;

    // Compares the picture built up from partial repaints with one painted from scratch. An area
    // the window forgot to mark as dirty keeps its old pixels in the first and shows up as a
    // difference. The step number in the trace tells which state caused it.
    const auto check = [&]
    {
        SCOPED_TRACE (step++);
        rig.refresh();
        rig.settle();
        const auto d = compare (rig.screen, rig.fullPaint());
        EXPECT_EQ (d.pixels, 0) << "largest difference " << d.largest;
    };

    EditorScenes::everyState (rig.host, check);

    // Then the lanes run on, close, clone and clear, and the window is closed over a restore.
    const auto post = [&] (Command command, int blocks)
    {
        // ASSERT_TRUE leaves only this lambda when it fails, not the test, and compiles here
        // because the lambda returns nothing.
        ASSERT_TRUE (rig.processor.enqueue (command));
        rig.host.run (blocks, EditorScenes::phrase);
        check();
    };

    // Goes round lanes 0 to 2 with seven blocks each, so selection changes and playhead moves fall
    // into the same refresh.
    for (int i = 0; i < 10; ++i)
        post (Command::select (i % 3), 7);

    post (Command::select (4), 1);
    post (Command::pedal (Action::record), 1);
    post (Command::pedal (Action::clone), 5);
    post (Command::clear (1), 30);
    rig.beginRestore();
    check();
    // A hundred blocks are one second, enough to let the restore finish and the lanes run on
    // before the last comparison.
    rig.run (100);
    check();
}

TEST (EditorRepaint, RefreshesFastOnlyWhileSomethingMoves)
{
    Rig rig;
    // Refreshes first, because the window picks its timer rate while refreshing. Reading the
    // interval alone would give the rate chosen the last time.
    const auto interval = [&rig]
    { rig.refresh(); return rig.editor->getTimerInterval(); };
    // JUCE reports a timer's interval in whole milliseconds, so the rates in Hz are converted with
    // the same integer division.
    const auto idle = 1000 / TorvelEditor::idleRefreshHz;
    const auto moving = 1000 / TorvelEditor::movingRefreshHz;

    EXPECT_EQ (interval(), idle);

    rig.post (Command::pedal (Action::record), 10);
    EXPECT_EQ (interval(), moving);  // recording

    rig.post (Command::pedal (Action::record));
    EXPECT_EQ (interval(), moving);  // playing

    rig.post (Command::pedal (Action::play));
    EXPECT_EQ (interval(), moving);  // muted: its playhead still runs

    rig.post (Command::clear (0));
    EXPECT_EQ (interval(), moving);  // the meters still show the guitar

    rig.host.run (1);  // silence, and the meters fall
    // Meters fall with time and not with blocks, so after the silent block their clock is pushed
    // far ahead. Without that they would still be moving and keep the rate up.
    rig.meterTime += 4000.0;
    EXPECT_EQ (interval(), idle);

    // A click shows its outcome at the fast rate even before anything moves.
    rig.pedal (0).onClick();
    // Read directly and not through interval(), which would refresh first and choose the rate
    // again. The point is that the click alone has already raised it.
    EXPECT_EQ (rig.editor->getTimerInterval(), moving);
    rig.host.run (1);
    EXPECT_EQ (interval(), idle);
}

//==============================================================================
TEST (EditorLook, DrawsEachSceneAsTheReferencePictures)
{
    // The pictures were drawn by the window before it cached its layers, with the fonts
    // the test command installs.
    const auto typeface = torvelFont (11.0f).getTypefacePtr()->getName();

    // The comparison allows no differing pixel, so text in another typeface would fail each scene
    // without saying anything about the drawing. Skipping keeps that apart from a real change.
    if (typeface != "DejaVu Sans")
        GTEST_SKIP() << "the reference pictures were drawn in DejaVu Sans, not " << typeface;

    for (const auto& scene : EditorScenes::scenes)
    {
        SCOPED_TRACE (scene.name);
        const auto file = juce::File (TORVEL_TEST_DATA).getChildFile ("editor-" + juce::String (scene.name) + ".png");
        const auto reference = juce::ImageFileFormat::loadFrom (file);
        ASSERT_TRUE (reference.isValid()) << file.getFullPathName();

        const auto image = EditorScenes::render (scene);
        // Sizes must agree before the pixels are compared. Being an ASSERT, a mismatch ends the
        // test here, as does a picture that cannot be loaded.
        ASSERT_EQ (image.getBounds(), reference.getBounds());

        // Every cached layer is drawn at its place in the window, through the window's own
        // transform, so even the antialiased edges match, at a fractional scale too.
        const auto d = compare (image, reference);
        EXPECT_EQ (d.pixels, 0) << "largest difference " << d.largest;
    }
}

//==============================================================================
TEST (EditorMouse, PlainPressOnACardSelectsItsLaneAtOnce)
{
    Rig rig;
    auto& card = rig.card (4);
    // No release follows. The command must be in the queue after the press alone, unlike a pedal,
    // which waits for the release.
    card.mouseDown (mouseEvent (card, leftButton));
    ASSERT_EQ (rig.queued(), 1);

    rig.run();
    EXPECT_EQ (rig.editor->selectedLane(), 4);
    EXPECT_EQ (rig.processor.getEngine().getSelected(), 4);

    // The middle button selects too: only the popup click is special.
    rig.card (2).mouseDown (mouseEvent (rig.card (2), juce::ModifierKeys (juce::ModifierKeys::middleButtonModifier)));
    rig.run();
    EXPECT_EQ (rig.editor->selectedLane(), 2);
}

TEST (EditorMouse, PopupClickOnACardReportsItsLaneAndNeverSelects)
{
    // A separate card is built on the rig's processor, so its callback can be set and removed
    // without touching the window's wiring, while its commands would still show up in the rig's
    // queue.
    Rig rig;
    LayerCanvas canvas;
    LoopCard card (rig.processor, 3, canvas);
    card.setBounds (0, 0, 154, 160);
    std::vector<int> reported;
    card.onPopupMenu = [&reported] (int lane)
    { reported.push_back (lane); };

    card.mouseDown (mouseEvent (card, rightButton));
    EXPECT_EQ (reported, std::vector<int> { 3 });
    EXPECT_EQ (rig.queued(), 0);

    // A card without a popup handler must ignore the click. It may neither call the empty function
    // nor treat the click as a plain press that selects.
    card.onPopupMenu = nullptr;
    card.mouseDown (mouseEvent (card, rightButton));
    EXPECT_EQ (rig.queued(), 0);
}

TEST (EditorMouse, PedalPostsItsCommandOnReleaseAndShowsThePressedFace)
{
    Rig rig;
    auto& pedal = rig.pedal (1);
    // The probe is in the middle of the 188 pixels and near the top edge, where the idle and
    // pressed gradients differ most, as both end in the same bottom colour.
    const auto idle = pedal.createComponentSnapshot (pedal.getLocalBounds()).getPixelAt (94, 4);

    pedal.mouseDown (mouseEvent (pedal, leftButton));
    EXPECT_EQ (rig.queued(), 0);
    EXPECT_TRUE (pedal.isDown());

    const auto pressed = pedal.createComponentSnapshot (pedal.getLocalBounds()).getPixelAt (94, 4);
    const juce::Colour pressedTop { 0xff411e29 }, idleTop { 0xff713240 }, bottom { 0xff30151e };
    // Row 4 lies 4.5 / 114, about 4 %, of the way from the top colour to the bottom one. The blend
    // is computed because the plain top colour would be slightly off.
    EXPECT_COLOUR (pressed, pressedTop.interpolatedWith (bottom, 4.5f / 114.0f));
    EXPECT_COLOUR (idle, idleTop.interpolatedWith (bottom, 4.5f / 114.0f));

    release (pedal, mouseEvent (pedal, leftButton));
    EXPECT_EQ (rig.queued(), 1);
    rig.run();
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).state.load(), LaneActivity::recording);
}

TEST (EditorMouse, PopupClickOnAPedalOpensItsMenuAndNeverPosts)
{
    // A pedal on its own, outside any window, with two counters in place of the menu and the
    // command. That way an extra call is noticed as well as a missing one.
    Pedal pedal;
    pedal.setIndex (2);
    pedal.setBounds (0, 0, 188, 116);
    pedal.setVisible (true);
    int menus = 0, clicks = 0;
    pedal.onPopupMenu = [&menus]
    { ++menus; };
    pedal.onClick = [&clicks]
    { ++clicks; };

    pedal.mouseDown (mouseEvent (pedal, rightButton));
    EXPECT_FALSE (pedal.isDown());
    // The release is sent as well, because that is when a pedal fires. A popup press that had put
    // the pedal down would be counted as a click here.
    release (pedal, mouseEvent (pedal, rightButton));
    EXPECT_EQ (menus, 1);
    EXPECT_EQ (clicks, 0);

    pedal.mouseDown (mouseEvent (pedal, leftButton));
    release (pedal, mouseEvent (pedal, leftButton));
    EXPECT_EQ (menus, 1);
    EXPECT_EQ (clicks, 1);
    EXPECT_EQ (pedal.litColour(), colours::accent);

    // The lit colour depends on the index alone: the same pedal turns from accent to warm when it
    // becomes the record pedal.
    pedal.setIndex (1);
    EXPECT_EQ (pedal.litColour(), colours::warm);
}

//==============================================================================
TEST (EditorMenus, MidiMenuTogglesLearningAndClearsAssignments)
{
    Rig rig;
    auto& p = rig.processor;
    const auto editor = rig.pointer();

    struct Step
    {
        int pedal;
        int result;
        int slot;
    };
    // Result 1 is the learn item and 0 a dismissed menu. The slot is the pedal plus 1, with 0 for
    // none, so pedal 2 gives slot 3. The rows build on each other: the second press on pedal 0
    // ends learning only because the first began it.
    const Step steps[] { { 0, 1, 1 },  // learn pedal 0
                         { 0, 1, 0 },  // the same item again ends it
                         { 0, 1, 1 },
                         { 2, 1, 3 },    // learning moves to pedal 2
                         { 2, 0, 3 } };  // dismissed: nothing

    for (const auto& s : steps)
    {
        EditorMenus::midiMenuChosen (editor, s.pedal, s.result);
        EXPECT_EQ (p.getLearnSlot(), s.slot);
    }

    p.setParameterValue ("midi1", 64.0f);
    p.setParameterValue ("midi4", 170.0f);
    // Pedal 2 is still learning from the steps above when pedal 1 is cleared. The clear item ends
    // learning altogether, removes the assignment of its own pedal and leaves pedal 4 with 170,
    // which is note 42.
    EditorMenus::midiMenuChosen (editor, 1, 2);
    EXPECT_EQ (p.getLearnSlot(), 0);
    EXPECT_EQ (p.getMidiBinding (1), -1);
    EXPECT_EQ (p.getMidiBinding (4), 170);

    rig.refresh();
    EXPECT_EQ (rig.pedal (1).getMidiText(), "RIGHT CLICK: MIDI LEARN");
    EXPECT_EQ (rig.pedal (2).getMidiText(), "RIGHT CLICK: MIDI LEARN");
    EXPECT_EQ (rig.pedal (4).getMidiText(), "MIDI NOTE 42");

    // Learning through the real MIDI path after the menu.
    EditorMenus::midiMenuChosen (editor, 3, 1);
    // The message goes in through the MIDI buffer of an audio block, not by setting the parameter.
    // The learning pedal takes controller 64, and learning then ends by itself.
    rig.midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0);
    rig.run();
    rig.refresh();
    EXPECT_EQ (rig.pedal (3).getMidiText(), "MIDI CC 64");
    EXPECT_EQ (p.getLearnSlot(), 0);
}

TEST (EditorMenus, CardMenuSelectsAndOnlyAConfirmedClearClears)
{
    Rig rig;
    rig.recordLoop (30);
    const auto editor = rig.pointer();

    // Result 0 is a dismissed menu and must queue nothing. Item 1 selects the card's own lane,
    // whichever lane was selected before.
    EditorMenus::cardMenuChosen (editor, 0, 0);
    EXPECT_EQ (rig.queued(), 0);

    EditorMenus::cardMenuChosen (editor, 5, 1);
    EXPECT_EQ (rig.queued(), 1);
    rig.run();
    EXPECT_EQ (rig.editor->selectedLane(), 5);

    // For the question box 0 means keep and 1 means clear. Calling the handler directly tests that
    // decision without needing a screen.
    EditorMenus::clearConfirmed (editor, 0, 0);
    EXPECT_EQ (rig.queued(), 0);

    EditorMenus::clearConfirmed (editor, 0, 1);
    EXPECT_EQ (rig.queued(), 1);
    rig.run();
    rig.refresh();
    EXPECT_EQ (rig.card (0).statusWord(), "EMPTY");
    EXPECT_EQ (rig.editor->statusLine(), "Lane cleared.");
}

TEST (EditorMenus, ClearItemAsksFirstWithTheLanesNumber)
{
    SKIP_WITHOUT_SCREEN();
    Rig rig;
    rig.recordLoop (30);

    // Item 3 only opens the question. The command is queued after the first button is pressed,
    // which is why the queue is still empty below.
    EditorMenus::cardMenuChosen (rig.pointer(), 0, 3);
    auto* box = openBox();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Clear loop 1?");
    auto buttons = buttonsOf (*box);
    ASSERT_EQ (buttons.size(), 2u);
    EXPECT_EQ (buttons[0]->getButtonText(), "Clear loop");
    EXPECT_EQ (buttons[1]->getButtonText(), "Keep loop");
    EXPECT_EQ (rig.queued(), 0);

    // "Keep loop" leaves the lane as it was.
    buttons[1]->triggerClick();
    // triggerClick delivers the click through the message queue, so it has no effect until
    // messages are pumped.
    pumpMessages();
    EXPECT_EQ (rig.queued(), 0);

    EditorMenus::cardMenuChosen (rig.pointer(), 0, 3);
    // The first box closed with its answer, so both the box and its buttons must be fetched again.
    // The old pointers must not be used any more.
    box = openBox();
    ASSERT_NE (box, nullptr);
    buttons = buttonsOf (*box);
    ASSERT_EQ (buttons.size(), 2u);
    buttons[0]->triggerClick();
    pumpMessages();
    EXPECT_EQ (rig.queued(), 1);
    rig.run();
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).length.load(), 0);
}

TEST (EditorMenus, PopupClicksOpenEachMenuInTheLookWithoutPosting)
{
    SKIP_WITHOUT_SCREEN();
    Rig rig;
    const juce::LookAndFeel* look = &rig.editor->getLook();

    rig.pedal (2).mouseDown (mouseEvent (rig.pedal (2), rightButton));
    // The look is compared by address, which proves that the menu got the window's own look and
    // not JUCE's default. The item texts are compared in order, since a moved item would change
    // what the player hits.
    EXPECT_EQ (openMenu(), std::make_pair (look, juce::StringArray { "Learn MIDI for this pedal", "Clear MIDI assignment" }));
    closeMenus();

    rig.card (4).mouseDown (mouseEvent (rig.card (4), rightButton));
    EXPECT_EQ (openMenu(), std::make_pair (look, juce::StringArray { "Select this loop", "Export dry loop WAV...", "Load audio...", "Undo", "Redo",
                                                                     "Clear this lane..." }));
    closeMenus();

    rig.editor->getSessionButton().onClick();
    EXPECT_EQ (openMenu(), std::make_pair (look, juce::StringArray { "Save loop bank...", "Load loop bank...",
                                                                     "Export selected dry loop WAV...", "Mute all loops" }));
    closeMenus();

    // Opening three menus must not have selected, muted or cleared anything, nor started learning.
    EXPECT_EQ (rig.queued(), 0);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
}

TEST (EditorMenus, SessionMenuMutesAllAndIgnoresDismissal)
{
    Rig rig;
    rig.recordLoop (30);
    // Two lanes are set playing so that muting all can be told apart from muting only the selected
    // one.
    rig.post (Command::select (1));
    rig.recordLoop (30);
    const auto editor = rig.pointer();

    EditorMenus::sessionMenuChosen (editor, 0);
    EXPECT_EQ (rig.queued(), 0);
    EXPECT_EQ (rig.editor->getFileChooser(), nullptr);

    // Item 4 is the last of the session menu, "Mute all loops". It takes effect in the next block,
    // hence the run before the lanes are read.
    EditorMenus::sessionMenuChosen (editor, 4);
    rig.run();
    EXPECT_FALSE (rig.processor.getEngine().getStatus (0).playing.load());
    EXPECT_FALSE (rig.processor.getEngine().getStatus (1).playing.load());
}

TEST (EditorMenus, EveryChoiceIsIgnoredOnceTheWindowIsClosed)
{
    Rig rig;
    rig.recordLoop (30);
    // A menu or box can be answered after its window has gone. A SafePointer turns null when the
    // component is deleted, and the handlers must check it before they use the window.
    juce::Component::SafePointer<TorvelEditor> closed (rig.editor.get());
    rig.editor.reset();
    ASSERT_EQ (closed, nullptr);

    // Goes through the results 0 to 4 for each handler, which includes numbers that some of the
    // menus do not have.
    for (int result = 0; result <= 4; ++result)
    {
        EditorMenus::midiMenuChosen (closed, 1, result);
        EditorMenus::cardMenuChosen (closed, 0, result);
        EditorMenus::sessionMenuChosen (closed, result);
        EditorMenus::clearConfirmed (closed, 0, result);
    }

    EXPECT_EQ (rig.queued(), 0);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    EXPECT_EQ (openBox(), nullptr);
}

//==============================================================================
TEST (EditorFiles, SavesTheBankUnderTheTorvelExtension)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);

    // The typed extension is replaced, not added to: "My set.wav" becomes "My set.torvel", and no
    // file with the typed name may appear.
    EditorMenus::saveBankChosen (rig.pointer(), scratch.folder.getChildFile ("My set.wav"));

    const auto saved = scratch.folder.getChildFile ("My set.torvel");
    ASSERT_TRUE (saved.existsAsFile());
    EXPECT_FALSE (scratch.folder.getChildFile ("My set.wav").exists());
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());

    // Asks the processor for its state anew on each call. After the lane is cleared it therefore
    // expects the new bank, and the longer old file must not leave a tail behind.
    const auto matchesState = [&rig, &saved]
    {
        juce::MemoryBlock expected, written;
        rig.processor.getStateInformation (expected);
        return saved.loadFileAsData (written) && written == expected;
    };

    EXPECT_TRUE (matchesState());

    // Saving over it, once the dialog asked, replaces the file whole.
    rig.post (Command::clear (0));
    EditorMenus::saveBankChosen (rig.pointer(), saved);
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());
    EXPECT_TRUE (matchesState());
}

TEST (EditorFiles, SaveAsksOnlyWhenTheExtendedNameIsAFileTheDialogDidNotAskAbout)
{
    Scratch scratch;
    const auto file = [&] (const char* name)
    { return scratch.folder.getChildFile (name); };
    ASSERT_TRUE (file ("set.torvel").replaceWithText ("a bank"));
    ASSERT_TRUE (file ("set").replaceWithText ("a file without extension"));
    ASSERT_TRUE (file ("folder.torvel").createDirectory());

    struct Case
    {
        const char* chosen;
        const char* target;
        bool ask;
    };
    // The question is needed when the final name differs from the chosen one and a file with the
    // final name exists. The dialog could then only have asked about the wrong name. A folder in
    // the way is not a file to replace, so it raises no question.
    const Case cases[] { { "set", "set.torvel", true },          // the dialog asked about "set", if at all
                         { "set.torvel", "set.torvel", false },  // the dialog asked
                         { "set.wav", "set.torvel", true },
                         { "new", "new.torvel", false },
                         { "folder", "folder.torvel", false } };  // the save fails and says why

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        const auto choice = SaveTarget::resolve (file (c.chosen), "torvel");
        EXPECT_EQ (choice.file, file (c.target));
        EXPECT_EQ (choice.askFirst, c.ask);
    }
}

TEST (EditorFiles, TypedNameWithoutTheExtensionAsksBeforeReplacingTheFileWithIt)
{
    SKIP_WITHOUT_SCREEN();
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);

    const juce::String old ("what the player saved before");
    // The typed name has no extension, and the replaced name is the existing file that the save
    // would really hit. Bank and WAV go through the same steps because they must ask in the same
    // way.
    struct Case
    {
        const char* what;
        const char* typed;
        const char* replaced;
        bool bank;
    };
    const Case cases[] { { "bank", "My set", "My set.torvel", true },
                         { "WAV", "take", "take.wav", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto typed = scratch.folder.getChildFile (c.typed);
        const auto target = scratch.folder.getChildFile (c.replaced);
        ASSERT_TRUE (target.replaceWithText (old));

        // Starts the save and returns the question box it opened, or null if it opened none. The
        // file must not be touched while the question is open.
        const auto save = [&]
        {
            if (c.bank)
                EditorMenus::saveBankChosen (rig.pointer(), typed);
            else
                EditorMenus::exportClipChosen (rig.pointer(), 0, typed);

            return openBox();
        };

        // Return is Cancel, as is Escape: a key pressed in haste keeps the file.
        for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey })
        {
            auto* box = save();
            ASSERT_NE (box, nullptr);
            EXPECT_EQ (box->getName(), TorvelTexts::replaceTitle);
            EXPECT_EQ (target.loadFileAsString(), old);

            const auto buttons = buttonsOf (*box);
            ASSERT_EQ (buttons.size(), 2u);
            EXPECT_EQ (buttons[0]->getButtonText(), "Replace");
            EXPECT_EQ (buttons[1]->getButtonText(), "Cancel");

            // Called through the base class, where keyPressed is public, and directly, so that the
            // test does not depend on which window has the keyboard focus.
            static_cast<juce::Component*> (box)->keyPressed (juce::KeyPress (key));
            pumpMessages();
            EXPECT_EQ (openBox(), nullptr);
            EXPECT_EQ (target.loadFileAsString(), old);
            EXPECT_FALSE (typed.exists());
        }

        auto* box = save();
        ASSERT_NE (box, nullptr);
        // Button 0 is "Replace", as checked in the loop above. Only this path may change the file,
        // and the status line must then name the file really written, not the name typed.
        buttonsOf (*box)[0]->triggerClick();
        pumpMessages();
        EXPECT_NE (target.loadFileAsString(), old);
        EXPECT_TRUE (rig.editor->getLastAlert().isEmpty()) << rig.editor->getLastAlert();
        EXPECT_TRUE (rig.editor->statusLine().contains (c.replaced)) << rig.editor->statusLine();
        EXPECT_FALSE (typed.exists());
    }

    // A window closed while the question is open writes nothing when it is answered.
    const auto target = scratch.folder.getChildFile ("My set.torvel");
    ASSERT_TRUE (target.replaceWithText (old));
    EditorMenus::saveBankChosen (rig.pointer(), scratch.folder.getChildFile ("My set"));
    auto* box = openBox();
    ASSERT_NE (box, nullptr);
    // Closing the window may delete the box or leave it open, and a plain pointer could not tell
    // which. The button is pressed only if the box is still there, and the old file must survive
    // in both cases.
    juce::Component::SafePointer<juce::AlertWindow> question (box);
    rig.editor.reset();

    if (question != nullptr)
    {
        buttonsOf (*question)[0]->triggerClick();
        pumpMessages();
    }

    EXPECT_EQ (target.loadFileAsString(), old);
    closeBoxes();
}

TEST (EditorFiles, ReportsABankThatCannotBeSaved)
{
    Scratch scratch;
    Rig rig;
    // A plain file used as a folder makes the save fail for any user, including root, whom
    // permission bits would not stop.
    const auto blocker = scratch.folder.getChildFile ("not a folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    EditorMenus::saveBankChosen (rig.pointer(), blocker.getChildFile ("bank.torvel"));
    EXPECT_EQ (rig.editor->getLastAlert(), "The loop bank was not saved: part of the path is not a folder (" + blocker.getChildFile ("bank.torvel").getFullPathName() + "). Any bank already in that file is unchanged.");
}

TEST (EditorFiles, BankOrWavThatDoesNotFitKeepsTheOldFileAndSaysWhy)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);

    struct Case
    {
        const char* what;
        bool bank;
        const char* name;
        const char* reason;
        bool realDisk;
    };
    // Two ways of running out of room, each for a bank and a WAV. The size limit needs no special
    // rights, while the full disk needs a mounted tmpfs and is left out where that is not
    // possible.
    const Case cases[] { { "bank past the file-size limit", true, "set.torvel", "file too large", false },
                         { "WAV past the file-size limit", false, "take.wav", "file too large", false },
                         { "bank on a full disk", true, "set.torvel", "disk full", true },
                         { "WAV on a full disk", false, "take.wav", "disk full", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto folder = scratch.folder.getChildFile (c.what);
        ASSERT_TRUE (folder.createDirectory());
        std::unique_ptr<ScopedSmallDisk> disk;

        if (c.realDisk)
            disk = std::make_unique<ScopedSmallDisk> (folder, 64);

        // Skips this case only, with a message, and goes on with the others. GTEST_SKIP would end
        // the whole test, including the cases that need no mount.
        if (c.realDisk && ! disk->isMounted())
        {
            std::cout << "skipped (" << c.what << "): no tmpfs can be mounted here\n";
            continue;
        }

        const auto target = folder.getChildFile (c.name);
        const juce::String old ("the file a player saved before");
        ASSERT_TRUE (target.replaceWithText (old));

        rig.editor->clearLastAlert();

        {
            // Lives only for the length of the save. Leaving the block lifts the size limit again,
            // so it cannot affect the files that the checks below read or later cases write.
            std::unique_ptr<ScopedFileSizeLimit> limit;

            // The old file is written before the disk is filled, so there is something to lose
            // when the save fails half-way.
            if (c.realDisk)
                disk->fill();
            else
                limit = std::make_unique<ScopedFileSizeLimit> (4096);

            if (c.bank)
                EditorMenus::saveBankChosen (rig.pointer(), target);
            else
                EditorMenus::exportClipChosen (rig.pointer(), 0, target);
        }

        EXPECT_TRUE (rig.editor->getLastAlert().contains (c.reason)) << rig.editor->getLastAlert();
        EXPECT_TRUE (rig.editor->getLastAlert().contains (target.getFullPathName())) << rig.editor->getLastAlert();
        EXPECT_EQ (target.loadFileAsString(), old);

        // The folder must hold the target and nothing else, so a failed save may not leave a
        // temporary file behind. "filler" is what the test itself used to fill the disk.
        auto names = fileNamesIn (folder);
        names.removeString ("filler");
        EXPECT_EQ (names.joinIntoString ("|"), juce::String (c.name));
        closeBoxes();
    }
}

TEST (EditorFiles, LoadsASavedBankAndRestoresItsLoops)
{
    Scratch scratch;
    const auto file = scratch.folder.getChildFile ("bank.torvel");

    {
        // The source processor is gone before the second one is created, so the loop and the echo
        // value can only come from the file.
        Rig source;
        source.recordLoop (blocksPerSecond);
        source.processor.setParameterValue ("l1_echo", 0.4f);
        EditorMenus::saveBankChosen (source.pointer(), file);
    }

    Rig rig;
    const auto rejected = rig.processor.getRejectedStates();
    EditorMenus::loadBankChosen (rig.pointer(), file);

    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());
    EXPECT_EQ (rig.processor.getRejectedStates(), rejected);
    // Parameters arrive with the load itself, so the echo knob is right before any block has run.
    // The audio follows only when blocks run, and until then the window reports the restore.
    EXPECT_EQ (rig.editor->statusLine(), "RESTORING LOOP AUDIO...");
    EXPECT_NEAR (rig.editor->getKnobSlider (3).getValue(), 0.4, 1.0e-6);

    rig.run (50);
    rig.refresh();
    EXPECT_EQ (rig.card (0).infoLine(), "ORIGINAL / 1.0 s");
}

TEST (EditorFiles, ReportsEachBankThatCannotBeLoadedAndKeepsTheLoops)
{
    Scratch scratch;
    const auto write = [&scratch] (const char* name, const juce::String& text)
    {
        const auto f = scratch.folder.getChildFile (name);
        f.replaceWithText (text);
        return f;
    };

    // Makes a file of a given length without writing its content, which keeps a file at the size
    // limit quick to create. It has to exist before it can be resized.
    const auto sized = [&scratch] (const char* name, juce::int64 bytes)
    {
        const auto f = scratch.folder.getChildFile (name);
        f.create();
        std::filesystem::resize_file (f.getFullPathName().toStdString(), (std::uintmax_t) bytes);
        return f;
    };

    const auto unreadable = [] (const char* reason)
    { return TorvelTexts::bankUnreadable (reason); };
    const juce::String invalid = "This is not a valid TORVEL bank. Your current loops were kept.";

    // Special files are refused before they are opened: a pipe would block the open, a
    // device like /dev/zero never ends.
    const auto fifo = scratch.folder.getChildFile ("pipe.torvel");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto zero = scratch.folder.getChildFile ("zero.torvel");
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (zero, false));

    struct Case
    {
        const char* what;
        juce::File file;
        juce::String message;
    };
    // Two kinds of refusal are told apart: "unreadable" files never reach the processor, while
    // "invalid" ones are read and rejected there. The limit itself is allowed: a file of exactly
    // maxBytes is read and fails as a bank, and one byte more is refused for its size.
    const Case cases[] {
        { "missing file", scratch.folder.getChildFile ("nothing.torvel"), unreadable ("it does not exist") },
        { "a folder", scratch.folder, unreadable ("it is a folder, not a file") },
        { "a named pipe", fifo, unreadable ("it is a named pipe, not a file") },
        { "a link to /dev/zero", zero, unreadable ("it is a link to a device, not a file") },
        { "text", write ("text.torvel", "not a bank"), invalid },
        { "empty file", write ("empty.torvel", {}), invalid },
        { "one byte over limit", sized ("huge.torvel", StateFormat::maxBytes + 1), unreadable ("it is too large (more than 572.2 MB)") },
        { "exactly the limit", sized ("limit.torvel", StateFormat::maxBytes), invalid },
    };

    Rig rig;
    // A loop and a changed rate are what a failed load could destroy. Both are checked again after
    // each case.
    rig.recordLoop (30);
    rig.processor.setParameterValue ("l1_rate", 1.5f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rig.editor->clearLastAlert();
        const auto rejected = rig.processor.getRejectedStates();
        EditorMenus::loadBankChosen (rig.pointer(), c.file);

        EXPECT_EQ (rig.editor->getLastAlert(), c.message);
        // The processor counts the states it rejects, so the count rises by one for the invalid
        // files and stays put for those turned away earlier.
        EXPECT_EQ (rig.processor.getRejectedStates(), rejected + (c.message == invalid ? 1 : 0));
        EXPECT_FALSE (rig.processor.isRestoring());
        EXPECT_FLOAT_EQ (rig.processor.getLaneValue (0, 0), 1.5f);
        EXPECT_EQ (rig.processor.getEngine().getStatus (0).length.load(), 30 * blockSize);
        closeBoxes();
    }
}

TEST (EditorFiles, ExportsTheDryLoopAsA24BitStereoWav)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);

    // The name is given without an extension, so the export has to add ".wav". No such file exists
    // yet, so no question comes up.
    EditorMenus::exportClipChosen (rig.pointer(), 0, scratch.folder.getChildFile ("take"));
    const auto file = scratch.folder.getChildFile ("take.wav");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());

    juce::WavAudioFormat wav;
    // The reader takes over the stream, hence the release(). The true makes JUCE delete the stream
    // if the file cannot be opened as a WAV.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_EQ (reader->lengthInSamples, 30 * blockSize);
    EXPECT_DOUBLE_EQ (reader->sampleRate, sampleRate);
}

TEST (EditorFiles, ReportsAnEmptyLaneOrAnUnwritableWav)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);
    const auto blocker = scratch.folder.getChildFile ("not a folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    struct Case
    {
        const char* what;
        int lane;
        juce::File file;
        const char* reason;
    };
    // Lane 2 is reported as loop 3, as messages count from 1. The second case uses a lane with
    // audio, so the path is the only thing that can fail.
    const Case cases[] { { "empty lane", 2, scratch.folder.getChildFile ("empty.wav"), "loop 3 is empty" },
                         { "unwritable", 0, blocker.getChildFile ("take.wav"), "part of the path is not a folder" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rig.editor->clearLastAlert();
        EditorMenus::exportClipChosen (rig.pointer(), c.lane, c.file);
        EXPECT_TRUE (rig.editor->getLastAlert().startsWith ("The WAV was not written: ")) << rig.editor->getLastAlert();
        EXPECT_TRUE (rig.editor->getLastAlert().contains (c.reason)) << rig.editor->getLastAlert();
        // A refused export must not leave an empty or half-written file behind.
        EXPECT_FALSE (c.file.exists());
        closeBoxes();
    }
}

TEST (EditorFiles, CancelledDialogOrClosedWindowDoesNothing)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);
    const auto rejected = rig.processor.getRejectedStates();

    // An empty File is what the file chooser reports when it is cancelled. It is no error, so no
    // alert and no box may appear.
    EditorMenus::saveBankChosen (rig.pointer(), {});
    EditorMenus::loadBankChosen (rig.pointer(), {});
    EditorMenus::exportClipChosen (rig.pointer(), 0, {});
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());
    EXPECT_EQ (openBox(), nullptr);

    const auto bank = scratch.folder.getChildFile ("bank.torvel");
    const auto take = scratch.folder.getChildFile ("take.wav");
    const auto junk = scratch.folder.getChildFile ("junk.torvel");
    // The junk file would raise the rejected count if it were read, so an unchanged count shows
    // that a closed window never got as far as loading it.
    junk.replaceWithText ("junk");

    juce::Component::SafePointer<TorvelEditor> closed (rig.editor.get());
    rig.editor.reset();

    EditorMenus::saveBankChosen (closed, bank);
    EditorMenus::loadBankChosen (closed, junk);
    EditorMenus::exportClipChosen (closed, 0, take);

    EXPECT_FALSE (bank.exists());
    EXPECT_FALSE (take.exists());
    EXPECT_EQ (rig.processor.getRejectedStates(), rejected);
    EXPECT_EQ (openBox(), nullptr);
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).length.load(), 30 * blockSize);
}

TEST (EditorFiles, AlertShowsTheMessageInABoxTitledTorvel)
{
    SKIP_WITHOUT_SCREEN();
    Rig rig;
    // An alert both opens a box and keeps its text. Tests that run without a screen rely on the
    // kept text.
    rig.editor->alert ("The loop bank could not be saved.");

    auto* box = openBox();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "TORVEL");
    const auto buttons = buttonsOf (*box);
    ASSERT_EQ (buttons.size(), 1u);
    EXPECT_EQ (buttons[0]->getButtonText(), "OK");
    EXPECT_EQ (rig.editor->getLastAlert(), "The loop bank could not be saved.");
}

TEST (EditorFiles, DialogsOpenWithTheirTitlesAndNamesAndCloseWithTheWindow)
{
    SKIP_WITHOUT_SCREEN();

    // A native dialog runs outside JUCE's components, so there would be no browser to find among
    // the modal ones.
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a desktop file dialog is installed; this checks JUCE's own";

    Rig rig;
    const auto editor = rig.pointer();

    // The open dialog's title and the file name it proposes.
    const auto open = []
    {
        // Looks through the modal components for the one that holds a file browser. If there is
        // none the pair comes back empty, so a dialog that failed to open shows up as a title
        // mismatch.
        auto* manager = juce::ModalComponentManager::getInstance();

        for (int i = 0; i < manager->getNumModalComponents(); ++i)
            if (auto* dialog = manager->getModalComponent (i))
                if (auto* browser = findBrowser (*dialog))
                    return std::make_pair (dialog->getName(), browser->getSelectedFile (0).getFileName());

        return std::pair<juce::String, juce::String>();
    };

    EditorMenus::sessionMenuChosen (editor, 1);
    EXPECT_EQ (open(), std::make_pair (juce::String ("Save loop bank"), juce::String ("My loop bank.torvel")));

    EditorMenus::sessionMenuChosen (editor, 2);
    EXPECT_EQ (open().first, "Load loop bank");

    // The session menu exports the lane selected when the item is chosen.
    rig.post (Command::select (2));
    EditorMenus::sessionMenuChosen (editor, 3);
    EXPECT_EQ (open(), std::make_pair (juce::String ("Export dry loop WAV"), juce::String ("TORVEL-3.wav")));

    // The card menu exports its own lane 5, although lane 2 is selected, hence "TORVEL-6.wav".
    EditorMenus::cardMenuChosen (editor, 5, 2);
    EXPECT_EQ (open(), std::make_pair (juce::String ("Export dry loop WAV"), juce::String ("TORVEL-6.wav")));
    // Four dialogs have been opened and none was answered, yet only one is modal: each new dialog
    // replaces the one before.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1);

    // Closing the window must take its open dialog along. Messages are pumped before counting so
    // that any pending clean-up is done.
    rig.editor.reset();
    pumpMessages();
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

//==============================================================================
TEST (EditorKeys, NumberKeysAndTheSpaceBarPressThePedalsAndNothingElseDoes)
{
    struct Case
    {
        juce::KeyPress key;
        int pedal;
    };
    // -1 marks keys that must do nothing. Modifiers have to match exactly: Ctrl+Z undoes and
    // Ctrl+Shift+Z redoes, but adding Alt to Ctrl+Z, or Ctrl to a number key, makes it no
    // shortcut.
    const Case cases[] { { juce::KeyPress ('1'), (int) Action::next },
                         { juce::KeyPress ('2'), (int) Action::record },
                         { juce::KeyPress ('3'), (int) Action::play },
                         { juce::KeyPress ('4'), (int) Action::clone },
                         { juce::KeyPress ('5'), (int) Action::morph },
                         { juce::KeyPress (juce::KeyPress::spaceKey), (int) Action::record },
                         { juce::KeyPress (juce::KeyPress::returnKey), -1 },
                         { juce::KeyPress ('6'), Parameters::undoPedal },
                         { juce::KeyPress ('7'), Parameters::redoPedal },
                         { juce::KeyPress ('8'), -1 },
                         { juce::KeyPress ('1', juce::ModifierKeys::ctrlModifier, 0), -1 },
                         { juce::KeyPress ('6', juce::ModifierKeys::shiftModifier, 0), -1 },
                         { juce::KeyPress ('z', juce::ModifierKeys::ctrlModifier, 0), Parameters::undoPedal },
                         { juce::KeyPress ('Z', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier, 0), Parameters::redoPedal },
                         { juce::KeyPress ('z', juce::ModifierKeys::altModifier, 0), -1 },
                         { juce::KeyPress ('z', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier, 0), -1 },
                         { juce::KeyPress ('y', juce::ModifierKeys::ctrlModifier, 0), -1 },
                         { juce::KeyPress ('z'), -1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key.getTextDescription().toStdString());
        // A new rig for each key, so that the queue starts empty and no key from an earlier case
        // still counts as held.
        Rig rig;
        EXPECT_EQ (TorvelEditor::pedalForKey (c.key), c.pedal);
        // The return value tells JUCE whether the key was used. Returning false for the others
        // lets them travel on, so the window does not swallow keys it has no use for.
        EXPECT_EQ (rig.editor->keyPressed (c.key), c.pedal >= 0);
        EXPECT_EQ (rig.queued(), c.pedal >= 0 ? 1 : 0);
    }

    // What a key presses is the pedal itself: 1 moves the selection, 2 starts recording.
    Rig rig;
    rig.editor->keyPressed (juce::KeyPress ('1'));
    // Stands for the release of the first key, as a real keyboard would report it before the next
    // press.
    rig.editor->keyStateChanged (false);
    rig.run();
    EXPECT_EQ (rig.processor.getSelectedLane(), 1);
    rig.editor->keyPressed (juce::KeyPress ('2'));
    rig.run();
    EXPECT_TRUE (rig.processor.getEngine().viewLane (1).isRecording());

    // The pedals take no keyboard focus, so that Return never re-fires the last one clicked.
    for (int i = 0; i < numActions; ++i)
        EXPECT_FALSE (rig.pedal (i).getWantsKeyboardFocus()) << i;

    EXPECT_TRUE (rig.pedal ((int) Action::record).getTooltip().contains ("space bar"));
}

TEST (EditorKeys, AHeldKeyPressesItsPedalOnce)
{
    Rig rig;
    const juce::KeyPress record (juce::KeyPress::spaceKey);

    // The system repeats a held key's press; its release comes as a key-state change.
    for (int repeat = 0; repeat < 5; ++repeat)
        EXPECT_TRUE (rig.editor->keyPressed (record));

    EXPECT_EQ (rig.queued(), 1);

    // After the release the same key counts again, so the queue grows from 1 to 2.
    rig.editor->keyStateChanged (false);
    EXPECT_TRUE (rig.editor->keyPressed (record));
    EXPECT_EQ (rig.queued(), 2);
}

//==============================================================================
TEST (EditorFiles, DialogsOpenWhereTheLastFileWentElseInDocumentsElseAtHome)
{
    Scratch scratch;
    const auto home = scratch.folder.getChildFile ("home");
    ASSERT_TRUE (home.createDirectory());

    // JUCE finds home and Documents through HOME; a home without ~/Documents is common.
    struct ScopedHome
    {
        // HOME belongs to the whole process, so the destructor puts the previous value back even
        // when an ASSERT leaves the test early.
        explicit ScopedHome (const juce::File& folder) { ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1); }
        ~ScopedHome() { ::setenv ("HOME", previous.toRawUTF8(), 1); }

        // Member initialisers run before the constructor's body, so the old value is saved before
        // setenv overwrites it.
        const juce::String previous { std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "" };
    };

    // Declared after the scratch folder and so destroyed before it: HOME points away again by the
    // time the folder it pointed to is deleted.
    const ScopedHome scopedHome (home);

    EXPECT_EQ (EditorMenus::dialogFolder(), home);

    // A bank saved where the dialog opens is written, not refused for a missing folder.
    Rig rig;
    rig.recordLoop (30);
    EditorMenus::saveBankChosen (rig.pointer(), EditorMenus::dialogFolder().getChildFile (TorvelTexts::bankName));
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty()) << rig.editor->getLastAlert();
    EXPECT_TRUE (home.getChildFile (TorvelTexts::bankName).existsAsFile());

    // The save's folder is where the next dialog opens, loading included, while it exists.
    const auto documents = home.getChildFile ("Documents");
    const auto banks = home.getChildFile ("banks");
    ASSERT_TRUE (documents.createDirectory());
    ASSERT_TRUE (banks.createDirectory());
    // Documents exists by now, but the folder of the last save is still there and comes first.
    EXPECT_EQ (EditorMenus::dialogFolder(), home);

    // The save is what moves the remembered folder, from home to banks. The dialog itself is never
    // opened here.
    EditorMenus::saveBankChosen (rig.pointer(), banks.getChildFile ("set"));
    EXPECT_EQ (EditorMenus::dialogFolder(), banks);

    // With the remembered folder gone, the choice falls to Documents. It does not go back to home,
    // although a bank was saved there earlier.
    ASSERT_TRUE (banks.deleteRecursively());
    EXPECT_EQ (EditorMenus::dialogFolder(), documents);
}
