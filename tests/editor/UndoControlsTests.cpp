/*
 * Checks the path from a press to the numbers on the buttons: a press queues a command, the next
 * blocks carry it out, and a refresh brings the result back to the controls. The tests therefore
 * act, run blocks and refresh before they read a face or a count. Where the number of commands
 * matters, they read the queue before a block has run and emptied it. Counts read straight from
 * the engine's status need the blocks but not the refresh.
 */
#include "EditorRig.h"

using namespace EditorTesting;

// The Undo and Redo buttons with their counts, the feedback fader, the keys and the card
// menu's items, with the real processor and editor.

namespace
{
    constexpr int undoPedal = Parameters::undoPedal;
    constexpr int redoPedal = Parameters::redoPedal;

    LayerControls& controls (Rig& rig) { return rig.editor->getLayerControls(); }
    LayerButton& undoButton (Rig& rig) { return controls (rig).getUndoButton(); }
    LayerButton& redoButton (Rig& rig) { return controls (rig).getRedoButton(); }

    /** Lane 1 with a first recording and two overdub passes over it, each all the way round. */
    void layeredLane (Rig& rig)
    {
        rig.recordLoop (20);

        // The recording and the two passes are a layer each, which gives the count of 3 that the
        // tests start from.
        for (int pass = 0; pass < 2; ++pass)
        {
            // This press starts the pass and the next one ends it. Its 25 is more than the loop's
            // 20, so the pass gets beyond a whole turn before it ends.
            rig.post (Command::pedal (Action::record), 25);
            rig.post (Command::pedal (Action::record));
        }

        rig.refresh();
    }

    // Only the left channel is taken, and by value, so a copy made before an operation can be
    // compared with one made after it. Lanes count from 0 here.
    std::vector<float> laneAudio (Rig& rig, int lane)
    {
        return rig.processor.capture().clips[(size_t) lane].left;
    }

    /** A click on a button as the mouse makes it: down, then up over it. */
    void click (Rig& rig, juce::Button& button, int blocks = 4)
    {
        // juce::Button declares its mouse handlers protected, while juce::Component has them
        // public. Calling through the base still reaches the button's own overrides.
        auto& target = static_cast<juce::Component&> (button);
        target.mouseDown (mouseEvent (button, leftButton));
        target.mouseUp (mouseEvent (button, leftButton));
        // The blocks come before the refresh; the other way round the buttons would still show the
        // counts from before the click.
        rig.run (blocks);
        rig.refresh();
    }
}

//==============================================================================
TEST (UndoControls, ButtonsCountTheSelectedLanesLayersAndFollowTheSelection)
{
    Rig rig;
    rig.refresh();
    EXPECT_EQ (undoButton (rig).getFaceText(), "UNDO 0");
    EXPECT_EQ (redoButton (rig).getFaceText(), "REDO 0");

    layeredLane (rig);
    EXPECT_EQ (undoButton (rig).getFaceText(), "UNDO 3");
    EXPECT_EQ (redoButton (rig).getFaceText(), "REDO 0");

    // One undo moves a layer from one count to the other: 3 and 0 become 2 and 1.
    rig.post (Command::undo (0), 4);
    rig.refresh();
    EXPECT_EQ (undoButton (rig).getCount(), 2);
    EXPECT_EQ (redoButton (rig).getCount(), 1);

    // Lane 4 holds no recording, so both counts fall to 0. They describe the selected lane, not
    // the lane last undone.
    rig.post (Command::select (3));
    rig.refresh();
    EXPECT_EQ (undoButton (rig).getCount(), 0);
    EXPECT_EQ (redoButton (rig).getCount(), 0);

    // Back on lane 1 the layer taken back is still there to redo, so selecting another lane did
    // not drop it.
    rig.post (Command::select (0));
    rig.refresh();
    EXPECT_EQ (redoButton (rig).getCount(), 1);

    // They sit right of the lane's title, clear of it and of the knobs.
    const auto area = controls (rig).getBounds();
    EXPECT_FALSE (area.intersects (EditorLayout::laneTitle()));
    EXPECT_FALSE (area.intersects (EditorLayout::knob (5)));
    EXPECT_TRUE (EditorLayout::watermark().contains (area));
}

TEST (UndoControls, ClicksTakeBackAndPutBackTheSelectedLanesPassExactly)
{
    Rig rig;
    rig.recordLoop (20);
    const auto before = laneAudio (rig, 0);
    rig.post (Command::pedal (Action::record), 25);
    rig.post (Command::pedal (Action::record));
    const auto after = laneAudio (rig, 0);
    // If the pass had left the audio as it was, the two audio comparisons below would hold even
    // for buttons that do nothing.
    ASSERT_NE (before, after);

    click (rig, undoButton (rig));
    EXPECT_EQ (laneAudio (rig, 0), before);
    EXPECT_EQ (redoButton (rig).getCount(), 1);

    click (rig, redoButton (rig));
    // The samples are compared without a tolerance, so a pass put back with rounding errors would
    // fail.
    EXPECT_EQ (laneAudio (rig, 0), after);
}

TEST (UndoControls, APopupClickPostsNothing)
{
    SKIP_WITHOUT_SCREEN();

    Rig rig;
    rig.recordLoop (20);
    rig.post (Command::pedal (Action::record), 25);
    rig.post (Command::pedal (Action::record));

    undoButton (rig).mouseDown (mouseEvent (undoButton (rig), rightButton));
    // No block has run since the press, so a command it had posted would still be waiting here.
    EXPECT_EQ (rig.queued(), 0);
    closeMenus();
}

TEST (UndoControls, KeysAndTheCardMenuUndoAndRedo)
{
    struct Case
    {
        const char* what;
        std::function<void (Rig&)> undo, redo;
    };
    // Builds an action that gives the editor a key press and then the news that the key is up. The
    // press is captured by value because the action runs after this lambda has returned.
    const auto key = [] (juce::KeyPress press)
    { return [press] (Rig& rig)
      { rig.editor->keyPressed (press); rig.editor->keyStateChanged (false); }; };
    const Case cases[] {
        { "keys 6 and 7", key (juce::KeyPress ('6')), key (juce::KeyPress ('7')) },
        { "Ctrl+Z and Ctrl+Shift+Z", key (juce::KeyPress ('z', juce::ModifierKeys::ctrlModifier, 0)),
          key (juce::KeyPress ('Z', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier, 0)) },
        { "the card menu", [] (Rig& rig)
          { EditorMenus::cardMenuChosen (rig.pointer(), 0, 4); },
          [] (Rig& rig)
          { EditorMenus::cardMenuChosen (rig.pointer(), 0, 5); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each way of asking gets its own rig, so its counts start from 3 and 0 whatever the case
        // before it did.
        Rig rig;
        layeredLane (rig);

        c.undo (rig);
        // Exactly one: a press that two handlers both took would queue two commands and undo two
        // layers.
        EXPECT_EQ (rig.queued(), 1);
        rig.run (4);
        EXPECT_EQ (rig.processor.getEngine().getStatus (0).undoLayers.load(), 2);

        c.redo (rig);
        rig.run (4);
        EXPECT_EQ (rig.processor.getEngine().getStatus (0).undoLayers.load(), 3);
        EXPECT_EQ (rig.processor.getEngine().getStatus (0).redoLayers.load(), 0);
    }

    // The card's menu acts on its own lane, selected or not.
    Rig rig;
    layeredLane (rig);
    rig.post (Command::select (2));
    EditorMenus::cardMenuChosen (rig.pointer(), 0, 4);
    rig.run (4);
    // The redo layer on lane 1 shows where the undo landed, although lane 3 was selected.
    EXPECT_EQ (rig.processor.getEngine().getStatus (0).redoLayers.load(), 1);
    EXPECT_EQ (rig.processor.getSelectedLane(), 2);
}

TEST (UndoControls, UndoPressedRightAfterNextActsOnTheLaneNextSelects)
{
    // Lane 2 holds the layers and lane 1 is selected: keys 1 then 6 within one block undo
    // on lane 2, as the pedals run in the order they were pressed.
    Rig rig;
    // The recording goes to the selected lane, so lane 2 has to be selected before the layers are
    // made.
    rig.post (Command::select (1));
    layeredLane (rig);
    rig.post (Command::select (0));

    for (const auto code : { '1', '6' })
    {
        rig.editor->keyPressed (juce::KeyPress (code));
        rig.editor->keyStateChanged (false);
    }

    // Both keys are queued and neither has run. An undo that fixed its lane at the key press would
    // have taken lane 1, which has no layers.
    EXPECT_EQ (rig.queued(), 2);
    rig.run (4);
    EXPECT_EQ (rig.processor.getSelectedLane(), 1);
    EXPECT_EQ (rig.processor.getEngine().getStatus (1).undoLayers.load(), 2);
    EXPECT_EQ (rig.processor.getEngine().getStatus (1).redoLayers.load(), 1);
}

TEST (UndoControls, EachButtonLearnsItsPedalsMidiKeyAndShowsThatItListens)
{
    Rig rig;

    for (const auto pedal : { undoPedal, redoPedal })
    {
        SCOPED_TRACE (pedal);
        auto& button = pedal == undoPedal ? undoButton (rig) : redoButton (rig);
        EditorMenus::midiMenuChosen (rig.pointer(), pedal, 1);  // "Learn MIDI for this pedal"
        rig.refresh();
        // The learn slot counts from 1 where the pedals count from 0.
        EXPECT_EQ (rig.processor.getLearnSlot(), pedal + 1);
        EXPECT_TRUE (button.isLearning());

        // The controller number differs for each pedal, so a binding stored for the wrong one
        // would show.
        rig.midi.addEvent (juce::MidiMessage::controllerEvent (1, 40 + pedal, 127), 0);
        rig.run();
        rig.refresh();
        EXPECT_EQ (rig.processor.getMidiBinding (pedal), 40 + pedal);
        EXPECT_FALSE (button.isLearning());

        EditorMenus::midiMenuChosen (rig.pointer(), pedal, 2);  // "Clear MIDI assignment"
        rig.run();
        // A pedal without a controller reads -1.
        EXPECT_EQ (rig.processor.getMidiBinding (pedal), -1);
    }
}

TEST (UndoControls, FeedbackFaderFollowsTheSelectedLanesParameter)
{
    Rig rig;
    auto& fader = controls (rig).getFeedbackSlider();
    EXPECT_DOUBLE_EQ (fader.getValue(), 1.0);
    EXPECT_DOUBLE_EQ (fader.getMinimum(), 0.0);
    EXPECT_DOUBLE_EQ (fader.getMaximum(), 1.0);

    // The synchronous notification calls the listeners before setValue returns, so the parameter
    // can be read on the next line without pumping messages.
    fader.setValue (0.4, juce::sendNotificationSync);
    EXPECT_NEAR (rig.processor.getValueTree().getRawParameterValue ("l1_feedback")->load(), 0.4f, 1.0e-6f);

    rig.post (Command::select (4));
    rig.refresh();
    // Lane 5 is still at 1, so the fader must have left lane 1's 0.4 behind when the selection
    // moved.
    EXPECT_DOUBLE_EQ (fader.getValue(), 1.0);
    fader.setValue (0.25, juce::sendNotificationSync);
    EXPECT_NEAR (rig.processor.getValueTree().getRawParameterValue ("l5_feedback")->load(), 0.25f, 1.0e-6f);
    // Moving the fader for lane 5 must not write to the lane it showed before.
    EXPECT_NEAR (rig.processor.getValueTree().getRawParameterValue ("l1_feedback")->load(), 0.4f, 1.0e-6f);
}

TEST (UndoControls, ACountChangeRepaintsOnlyItsButton)
{
    Rig rig;
    // JUCE ignores repaints of a hidden component, so the recorder would have nothing to record.
    rig.editor->setVisible (true);
    auto& recorder = RepaintRecorder::attach (*rig.editor);
    layeredLane (rig);
    // Drops what the set-up repainted, so the next take holds only what follows it.
    recorder.take();

    rig.refresh();
    EXPECT_TRUE (recorder.take().isEmpty());

    rig.post (Command::undo (0), 4);
    rig.refresh();
    auto dirty = recorder.take();

    // Both counts changed; whatever else the refresh repainted lies outside the controls.
    const auto area = controls (rig).getBounds();
    // The buttons' bounds are relative to the controls, while the recorded areas are the editor's,
    // hence the shift by the controls' position.
    const auto undoArea = undoButton (rig).getBounds() + area.getPosition();
    const auto redoArea = redoButton (rig).getBounds() + area.getPosition();
    EXPECT_TRUE (dirty.intersects (undoArea));
    EXPECT_TRUE (dirty.intersects (redoArea));

    // Clipped to the controls and with both buttons cut out, what is left would be a repaint of
    // some other part of the controls.
    dirty.clipTo (area);
    juce::RectangleList<int> buttons (undoArea);
    buttons.add (redoArea);
    dirty.subtract (buttons);
    EXPECT_TRUE (dirty.isEmpty()) << dirty.getBounds().toString();
}
