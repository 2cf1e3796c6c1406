/*
 * Drives the looper through its editor the way a player would, then compares the status line,
 * pedal captions, dimming and painted pixels with what the engine did. Pedal clicks, MIDI
 * controllers, card clicks and menu callbacks go in, rig.run() processes audio blocks so the
 * engine can act and report, and rig.refresh() brings the report to the window. That order
 * matters: text read before a refresh can still be the old one. Lanes are counted from 0 in the
 * code and from 1 in the texts, so Command::select (5) leads to "Loop 6".
 */
#include "EditorRig.h"

#include <functional>
#include <unistd.h>

using namespace EditorTesting;

namespace
{
    // Looked up by the value of Notice, so the order of TorvelTexts::notices has to match that
    // enum. Taking the wording from the table lets it be reworded without touching the
    // expectations that use these four.
    const juce::String ready = TorvelTexts::notices[(size_t) Notice::ready];
    const juce::String empty = TorvelTexts::notices[(size_t) Notice::empty];
    const juce::String working = TorvelTexts::notices[(size_t) Notice::working];
    const juce::String tooShort = TorvelTexts::notices[(size_t) Notice::tooShort];

    /** Presses a pedal as a click on it does. */
    void click (Rig& rig, Action action, int blocks = 1)
    {
        // Calls the handler directly, so it runs on this thread and also for a dimmed pedal. The
        // blocks afterwards let the engine act; the window is not refreshed here.
        rig.pedal ((int) action).onClick();
        rig.run (blocks);
    }

    // Sends the controller down (127) and up (0) in separate runs, so it ends at 0 and the next
    // press is a fresh rise. The given block count applies after the release.
    void pressMidi (Rig& rig, int controller, int blocks = 1)
    {
        rig.midi.addEvent (juce::MidiMessage::controllerEvent (1, controller, 127), 10);
        rig.run();
        rig.midi.addEvent (juce::MidiMessage::controllerEvent (1, controller, 0), 10);
        rig.run (blocks);
    }

    /** The pixels of one pedal as the window paints it. */
    juce::Image pedalPicture (Rig& rig, int index)
    {
        // A component's bounds are relative to its parent, so the crop fits as long as pedals sit
        // directly in the painted window at one pixel per unit.
        return rig.snapshot().getClippedImage (rig.pedal (index).getBounds());
    }

    // The point is relative to the picture's own corner. Brightness is the strongest colour
    // channel, from 0 to 1.
    float brightnessAt (const juce::Image& image, juce::Point<int> p)
    {
        return image.getPixelAt (p.x, p.y).getBrightness();
    }
}

//==============================================================================
TEST (StatusLine, SaysWhatEachActionDidAndShowsARefusalAgainAfterAnEvent)
{
    Rig rig;
    const auto editor = rig.pointer();

    // One row of the script: a name for the failure trace, what to do, and the line expected after
    // the next refresh.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        juce::String line;
    };
    // The rows form one session, each starting from the state the row above left, so moving or
    // removing one changes those below. The lambdas run only in the loop further down. Recording
    // for 200 blocks gives "2.0 s", so 100 blocks make a second. Cloning moves the selection to
    // the copy, which is why the next Record is answered for loop 2. Loop 6 records for one block,
    // 10 ms, before Record closes it: that is too short, and the Play after it finds the lane
    // still empty.
    const Step steps[] {
        { "play an empty lane", [&]
          { click (rig, Action::play); },
          empty },
        { "record", [&]
          { click (rig, Action::record, 200); },
          "Loop 1 recording. Record or Play closes the phrase." },
        { "close", [&]
          { click (rig, Action::record); },
          "Loop 1 closed: 2.0 s." },
        { "overdub", [&]
          { click (rig, Action::record); },
          "Loop 1: overdub on." },
        { "end the overdub", [&]
          { click (rig, Action::record); },
          "Loop 1: overdub off." },
        { "mute", [&]
          { click (rig, Action::play); },
          "Loop 1 muted." },
        { "unmute", [&]
          { click (rig, Action::play); },
          "Loop 1 playing." },
        { "morph", [&]
          { click (rig, Action::morph); },
          "Loop 1 morph: REVERSE." },
        { "morph again", [&]
          { click (rig, Action::morph); },
          "Loop 1 morph: HALF-SPEED." },
        { "clone", [&]
          { click (rig, Action::clone); },
          working },
        { "Record on the copy", [&]
          { click (rig, Action::record); },
          working },
        { "the copy ends", [&]
          { rig.run (30); },
          "Loop 2 is an independent clone of loop 1. Morph it without changing the source." },
        { "record on the clone", [&]
          { click (rig, Action::record, 50); },
          "Loop 2: overdub on." },
        { "clone while it records", [&]
          { click (rig, Action::clone); },
          working },
        { "end the overdub", [&]
          { click (rig, Action::record); },
          "Loop 2: overdub off." },
        { "the same refusal again", [&]
          { rig.post (Command::select (5)); click (rig, Action::play); },
          empty },
        { "record lane 6", [&]
          { click (rig, Action::record); },
          "Loop 6 recording. Record or Play closes the phrase." },
        { "close it too soon", [&]
          { click (rig, Action::record); },
          tooShort },
        { "play it again", [&]
          { click (rig, Action::play); },
          empty },
        { "a scene take", [&]
          { rig.processor.setParameterValue ("scene", 1.0f); rig.post (Command::select (0)); click (rig, Action::play); },
          "Loop 1 taken: the other loops are muted." },
        { "mute all", [&]
          { rig.processor.setParameterValue ("scene", 0.0f); EditorMenus::sessionMenuChosen (editor, 4); rig.run(); },
          "All loops muted." },
        { "clear", [&]
          { EditorMenus::clearConfirmed (editor, 1, 1); rig.run(); },
          TorvelTexts::notices[(size_t) Notice::cleared] },
    };

    for (const auto& s : steps)
    {
        // Names the row in a failure message. EXPECT below lets the later rows run after a
        // mismatch.
        SCOPED_TRACE (s.what);
        s.act();
        rig.refresh();
        EXPECT_EQ (rig.editor->statusLine(), s.line);
    }
}

TEST (StatusLine, ReportsWhatMidiPedalsAndTheSyncBoundaryDid)
{
    Rig rig;
    // Assigns controller numbers to pedals; the presses below send these same numbers.
    rig.processor.setParameterValue ("midi1", 20.0f);  // Record
    rig.processor.setParameterValue ("midi4", 21.0f);  // Morph
    rig.processor.setParameterValue ("midi2", 22.0f);  // Play

    pressMidi (rig, 20, 100);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 1 recording. Record or Play closes the phrase.");

    // The 100 blocks after the first press make the 1.0 s. What the press itself adds is lost in
    // the single decimal shown.
    pressMidi (rig, 22);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 1 closed: 1.0 s.");

    pressMidi (rig, 21);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 1 morph: REVERSE.");

    // Armed with sync on, the recording starts on the boundary with nothing pressed.
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.post (Command::select (1), 10);
    pressMidi (rig, 20);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 2 armed for the next boundary. Tap again to cancel.");

    // Loop 1 lasts about one second, so 100 more blocks on top of those already run carry the
    // engine past a boundary.
    rig.run (100);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 2 recording. Record or Play closes the phrase.");

    // With sync on, Record does not close the phrase at once: it arms the close, with the same
    // text as an armed start. The second press cancels that.
    pressMidi (rig, 20);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 2 armed for the next boundary. Tap again to cancel.");
    pressMidi (rig, 20);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 2: armed action cancelled.");
}

TEST (StatusLine, AnotherSelectionClearsEveryNoticeForGood)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (50);
    rig.refresh();
    // An ASSERT, because without a notice on show there would be nothing for the selections below
    // to clear.
    ASSERT_EQ (rig.editor->statusLine(), "Loop 1 closed: 0.5 s.");

    // The Next pedal, a card click, then back: the notice is gone on every lane.
    click (rig, Action::next);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), ready);

    // Calls the card's mouse handler directly. The selection passes through the engine, so a block
    // has to run before the refresh can show lane 0.
    rig.card (0).mouseDown (mouseEvent (rig.card (0), leftButton));
    rig.run();
    rig.refresh();
    ASSERT_EQ (rig.editor->selectedLane(), 0);
    EXPECT_EQ (rig.editor->statusLine(), ready);

    // A refusal on the lane shows again; so does the window's own notice, until the next selection.
    click (rig, Action::clone);
    click (rig, Action::clone);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), working);

    rig.run (10);
    const auto bank = scratch.folder.getChildFile ("set.torvel");
    EditorMenus::saveBankChosen (rig.pointer(), bank);
    // Read before any refresh: the menu callback sets this text in the window itself. The second
    // check, after a refresh, shows that the engine's earlier report does not replace it.
    EXPECT_EQ (rig.editor->statusLine(), "Bank saved: " + bank.getFullPathName());
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Bank saved: " + bank.getFullPathName());

    // Two selections in a row, the second on the lane that received the copy: neither the bank
    // notice nor the clone's report comes back.
    rig.post (Command::select (3));
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), ready);
    rig.post (Command::select (1));
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), ready);
}

TEST (StatusLine, RepaintsOnlyWhenItsTextChanges)
{
    Rig rig;
    // JUCE ignores repaint requests on an invisible component, so without this the recorder would
    // have nothing to collect.
    rig.editor->setVisible (true);
    auto& recorder = RepaintRecorder::attach (*rig.editor);
    rig.refresh();
    // Throws away the areas gathered during set-up, so that later calls see only what the clicks
    // cause.
    recorder.take();

    // Has side effects: it refreshes the window and empties the recorder. A second call without a
    // click in between therefore tests an idle refresh. Other areas may repaint as well; only an
    // overlap with the status line counts.
    const auto statusRepainted = [&]
    {
        rig.refresh();
        return recorder.take().intersects (EditorLayout::statusLine());
    };

    click (rig, Action::play);
    EXPECT_TRUE (statusRepainted());
    EXPECT_FALSE (statusRepainted());

    // The same refusal again: a new report, the same line.
    click (rig, Action::play);
    EXPECT_FALSE (statusRepainted());

    click (rig, Action::record);
    EXPECT_TRUE (statusRepainted());
    EXPECT_FALSE (statusRepainted());
}

//==============================================================================
TEST (StatusLineFiles, SavingLoadingAndExportingSayWhichFile)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);
    const auto editor = rig.pointer();

    // The dialog's name gets its extension; the line names the file written.
    EditorMenus::saveBankChosen (editor, scratch.folder.getChildFile ("My set"));
    const auto bank = scratch.folder.getChildFile ("My set.torvel");
    ASSERT_TRUE (bank.existsAsFile());
    EXPECT_EQ (rig.editor->statusLine(), "Bank saved: " + bank.getFullPathName());

    EditorMenus::exportClipChosen (editor, 0, scratch.folder.getChildFile ("take"));
    const auto wav = scratch.folder.getChildFile ("take.wav");
    ASSERT_TRUE (wav.existsAsFile());
    EXPECT_EQ (rig.editor->statusLine(), "WAV exported: " + wav.getFullPathName());

    // A bank that selects another lane: the load itself moves the selection, and the line stays.
    rig.post (Command::select (4));
    EditorMenus::loadBankChosen (editor, bank);
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty());
    rig.refresh();
    EXPECT_EQ (rig.editor->selectedLane(), 0);
    // While loops are being restored this text takes precedence. The "Bank loaded" notice is kept
    // behind it and appears once isRestoring() turns false.
    EXPECT_EQ (rig.editor->statusLine(), "RESTORING LOOP AUDIO...");

    rig.run (10);
    ASSERT_FALSE (rig.processor.isRestoring());
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Bank loaded: " + bank.getFullPathName());

    // The next event replaces it.
    click (rig, Action::play);
    rig.refresh();
    EXPECT_EQ (rig.editor->statusLine(), "Loop 1 muted.");
}

TEST (StatusLineFiles, AReadOnlyFolderIsNamedInTheAlertAndTheLineStays)
{
    Scratch scratch;
    Rig rig;
    rig.recordLoop (30);
    const auto locked = scratch.folder.getChildFile ("locked");
    ASSERT_TRUE (locked.createDirectory());
    ASSERT_TRUE (locked.setReadOnly (true));  // 0555
    // Brings the line up to date, so the text remembered below is a settled one.
    rig.refresh();

    {
        // Root is not held back by permission bits, so the saves are tried as another user. The
        // inner block ends this before the folder is unlocked, since changing its mode takes its
        // owner or root.
        const ScopedUnprivileged unprivileged;

        if (! unprivileged.isBoundByPermissions())
            GTEST_SKIP() << "root writes into a read-only folder, and could not act as another user";

        const auto before = rig.editor->statusLine();

        const auto bank = locked.getChildFile ("set.torvel");
        EditorMenus::saveBankChosen (rig.pointer(), bank);
        EXPECT_EQ (rig.editor->getLastAlert(), "The loop bank was not saved: permission denied: that folder cannot be written to (" + bank.getFullPathName() + "). Any bank already in that file is unchanged.");

        const auto wav = locked.getChildFile ("take.wav");
        EditorMenus::exportClipChosen (rig.pointer(), 0, wav);
        EXPECT_EQ (rig.editor->getLastAlert(), "The WAV was not written: permission denied: that folder cannot be written to (" + wav.getFullPathName() + ").");

        EXPECT_FALSE (bank.exists());
        EXPECT_FALSE (wav.exists());
        // A failed save speaks through the alert alone: the line keeps the text it had, and
        // neither file was created.
        EXPECT_EQ (rig.editor->statusLine(), before);
    }

    locked.setReadOnly (false);
}

//==============================================================================
TEST (PedalCaptions, RecordAndPlayCancelWhatIsArmed)
{
    Rig rig;
    rig.recordLoop (50);
    // Makes pedal presses on a loop wait for the boundary instead of acting at once, which gives
    // this test something to cancel.
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.run (10);

    struct Expect
    {
        const char* record;
        const char* recordHint;
        const char* play;
        const char* playHint;
    };
    // Refreshes first, then compares caption and hint of pedal 1 (Record) and pedal 2 (Play).
    const auto check = [&rig] (const char* what, const Expect& e)
    {
        SCOPED_TRACE (what);
        rig.refresh();
        EXPECT_EQ (rig.pedal (1).getButtonText(), e.record);
        EXPECT_EQ (rig.pedal (1).getHint(), e.recordHint);
        EXPECT_EQ (rig.pedal (2).getButtonText(), e.play);
        EXPECT_EQ (rig.pedal (2).getHint(), e.playHint);
    };

    // An armed mute on a loop: either pedal cancels it.
    click (rig, Action::play);
    check ("mute armed", { "CANCEL", "ARMED: TAP TO CANCEL", "CANCEL", "ARMED: TAP TO CANCEL" });
    // Record only cancels the mute here: it does not start an overdub as well, and the card still
    // says PLAYING.
    click (rig, Action::record);
    check ("cancelled by Record", { "OVERDUB", "DRY GUITAR INTO THIS LANE", "MUTE", "KEEP PHASE WHILE MUTED" });
    EXPECT_EQ (rig.card (0).statusWord(), "PLAYING");

    click (rig, Action::record);
    check ("overdub armed", { "CANCEL", "ARMED: TAP TO CANCEL", "CANCEL", "ARMED: TAP TO CANCEL" });
    click (rig, Action::play);
    // The loop is 50 blocks long, so 60 blocks pass a boundary. An overdub that was still armed
    // would have started by then and changed the captions.
    rig.run (60);
    check ("cancelled by Play", { "OVERDUB", "DRY GUITAR INTO THIS LANE", "MUTE", "KEEP PHASE WHILE MUTED" });
    EXPECT_EQ (rig.card (0).statusWord(), "PLAYING");

    // On an empty lane Play is refused and leaves the armed recording waiting.
    rig.post (Command::select (1));
    // These clicks run one block each. Adding blocks could reach the boundary, start the recording
    // and break the "still armed" checks.
    click (rig, Action::record);
    check ("recording armed", { "CANCEL", "ARMED: TAP TO CANCEL", "PLAY", "KEEP PHASE WHILE MUTED" });
    click (rig, Action::play);
    check ("still armed", { "CANCEL", "ARMED: TAP TO CANCEL", "PLAY", "KEEP PHASE WHILE MUTED" });
    EXPECT_EQ (rig.editor->statusLine(), empty);
    EXPECT_EQ (rig.card (1).statusWord(), "ARMED / WAIT");
}

TEST (PedalCaptions, PlayFinishesAFirstPassUnlessItIsASceneTake)
{
    Rig rig;
    // The lane is still in its first pass after 50 blocks, so Play offers to close the phrase
    // rather than to mute.
    click (rig, Action::record, 50);
    rig.refresh();
    EXPECT_EQ (rig.pedal (2).getButtonText(), "FINISH LOOP");
    EXPECT_EQ (rig.pedal (2).getHint(), "TAP TO CLOSE THE PHRASE");
    EXPECT_FALSE (rig.pedal (2).isDimmed());

    click (rig, Action::play);
    rig.refresh();
    EXPECT_EQ (rig.card (0).statusWord(), "PLAYING");
    EXPECT_EQ (rig.pedal (2).getButtonText(), "MUTE");

    // A take needs a loop: during a first pass the engine refuses it.
    rig.processor.setParameterValue ("scene", 1.0f);
    rig.post (Command::select (1));
    click (rig, Action::record, 50);
    rig.refresh();
    EXPECT_EQ (rig.pedal (2).getButtonText(), "TAKE");
    EXPECT_EQ (rig.pedal (2).getHint(), "CLOSE THE PHRASE FIRST");
    EXPECT_TRUE (rig.pedal (2).isDimmed());

    // The click reaches the engine although the pedal is dimmed. The recording goes on, and the
    // refusal is the one for a lane without a loop.
    click (rig, Action::play);
    rig.refresh();
    EXPECT_EQ (rig.card (1).statusWord(), "RECORDING");
    EXPECT_EQ (rig.editor->statusLine(), empty);
}

TEST (PedalCaptions, ACopyingLaneDimsThePedalsItRefusesUntilTheCopyEnds)
{
    Rig rig;
    // Three seconds of audio keep the copy busy for many blocks, so its unfinished state can be
    // seen.
    rig.recordLoop (3 * blocksPerSecond);
    rig.run();

    // Reference pictures with lane 0 selected and no clone running, used for the dimmed comparison
    // and again at the end.
    const auto plainRecord = pedalPicture (rig, 1);
    const auto plainClone = pedalPicture (rig, 3);

    click (rig, Action::clone);
    rig.refresh();
    ASSERT_EQ (rig.card (1).statusWord(), "COPYING...");

    // On the copy: Record, Play and Clone; Next and Morph still act.
    const bool dimmedOnTarget[] { false, true, true, true, false };

    // Pedal numbers index dimmedOnTarget, so that array needs one entry for each of the numActions
    // pedals.
    for (int p = 0; p < numActions; ++p)
    {
        EXPECT_EQ (rig.pedal (p).isDimmed(), dimmedOnTarget[p]) << "pedal " << p;

        if (dimmedOnTarget[p])
        {
            EXPECT_FALSE (rig.pedal (p).isLit()) << "pedal " << p;
            EXPECT_EQ (rig.pedal (p).getHint(), "WAIT: A CLONE IS COPYING") << "pedal " << p;
        }
    }

    // Painted: a veiled face, darker than the plain one at the same spot.
    const auto dimRecord = pedalPicture (rig, 1);
    const auto dimClone = pedalPicture (rig, 3);
    const juce::Point<int> faceSpot { 120, 20 };
    // The dimmed face must lose more than 30 percent: a plain brightness of 0.5 would have to fall
    // below 0.35.
    EXPECT_LT (brightnessAt (dimRecord, faceSpot), brightnessAt (plainRecord, faceSpot) * 0.7f);
    EXPECT_GT (differingPixels (dimClone, plainClone), 1000);

    // Still clickable: the engine says why.
    click (rig, Action::play);
    EXPECT_EQ (rig.editor->statusLine(), working);

    // The source: only Record (and Clone, as everywhere while a clone runs).
    rig.post (Command::select (0));
    rig.refresh();
    EXPECT_TRUE (rig.pedal (1).isDimmed());
    EXPECT_FALSE (rig.pedal (2).isDimmed());
    EXPECT_TRUE (rig.pedal (2).isLit());
    EXPECT_TRUE (rig.pedal (3).isDimmed());

    rig.run (60);
    rig.refresh();
    ASSERT_EQ (rig.card (1).statusWord(), "PLAYING");

    for (int p = 0; p < numActions; ++p)
        EXPECT_FALSE (rig.pedal (p).isDimmed()) << "pedal " << p;

    // Lane 0 is selected again, as it was for the reference pictures, so both pedals have to match
    // them to the pixel.
    EXPECT_EQ (differingPixels (pedalPicture (rig, 3), plainClone), 0);
    EXPECT_EQ (differingPixels (pedalPicture (rig, 1), plainRecord), 0);
}
