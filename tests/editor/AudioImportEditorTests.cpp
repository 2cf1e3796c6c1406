#include "EditorRig.h"

#include "AudioFileFixtures.h"
#include "HostileAudioFiles.h"
#include "plugin/AudioImport.h"

#include <optional>

using namespace EditorTesting;

namespace
{
    namespace Files = AudioFileFixtures;

    /** Half a second of a stereo WAV at the window's rate, each side a sine of its own. */
    juce::File takeIn (const Files::Folder& folder, const juce::String& name = "take.wav")
    {
        const auto file = folder.file (name);
        EXPECT_TRUE (Files::write (file, Files::Kind::wav, sampleRate, 2, 16, (int) sampleRate / 2, [] (int n, int ch)
                                   { return Files::sine (ch == 0 ? 220.0 : 330.0, sampleRate, n); }));
        return file;
    }

    /** Lets the importer hand the file over and the audio thread take it in. */
    void finishImport (Rig& rig)
    {
        EXPECT_TRUE (Files::pumpUntil ([&]
                                       { return ! rig.processor.isLoadingAudio(); }));
        rig.host.restore();
        rig.run (2);
    }

    /** The modal file dialog's browser, if one is open. */
    juce::FileBrowserComponent* openBrowser()
    {
        auto* manager = juce::ModalComponentManager::getInstance();

        for (int i = 0; i < manager->getNumModalComponents(); ++i)
            if (auto* browser = findBrowser (*manager->getModalComponent (i)))
                return browser;

        return nullptr;
    }
}

//==============================================================================
// "Load audio..." opens a dialog where the window's other dialogs open; its file loads
// into that card's lane and the status line says so, or a box says why not.
TEST (EditorImport, LoadAudioFromTheCardMenu)
{
    SKIP_WITHOUT_SCREEN();
    Files::Folder folder;
    const auto take = takeIn (folder);
    Rig rig;

    rig.card (2).mouseDown (mouseEvent (rig.card (2), rightButton));
    EXPECT_TRUE (openMenu().second.contains (TorvelTexts::loadAudio));
    closeMenus();

    EditorMenus::rememberFolderOf (take);
    EditorMenus::cardMenuChosen (rig.pointer(), 2, 6);
    ASSERT_NE (rig.editor->getFileChooser(), nullptr);

    if (auto* browser = openBrowser())
    {
        EXPECT_EQ (browser->getRoot(), folder.folder);
    }

    closeBoxes();
    EXPECT_EQ (rig.queued(), 0);

    EditorMenus::loadAudioChosen (rig.pointer(), 2, take);
    finishImport (rig);

    const auto view = rig.processor.getEngine().viewLane (2);
    ASSERT_EQ (view.length(), (int) sampleRate / 2);
    EXPECT_NEAR (view.left()[1000], Files::sine (220.0, sampleRate, 1000), 1e-4);
    EXPECT_NEAR (view.right()[1000], Files::sine (330.0, sampleRate, 1000), 1e-4);
    EXPECT_TRUE (rig.editor->getLastAlert().isEmpty()) << rig.editor->getLastAlert();
}

TEST (EditorImport, TellsHowTheLoadWent)
{
    Files::Folder folder;
    const auto take = takeIn (folder);
    const auto notes = folder.file ("notes.wav");
    ASSERT_TRUE (notes.replaceWithText ("Chords of the second verse."));
    Rig rig;

    std::optional<juce::String> status;
    rig.processor.loadAudio (4, take, [&] (AudioImport::Outcome& o)
                             {
        EditorMenus::audioRead (rig.pointer(), 4, o);
        status = rig.editor->statusLine(); });
    ASSERT_TRUE (Files::pumpUntil ([&]
                                   { return status.has_value(); }));
    EXPECT_EQ (*status, "Loop 5: audio loaded: take.wav (0.5 s)");

    EditorMenus::loadAudioChosen (rig.pointer(), 1, notes);
    finishImport (rig);
    EXPECT_EQ (rig.editor->getLastAlert(), "notes.wav was not loaded: it is not a WAV or AIFF file TORVEL can read. Loop 2 is unchanged.");
    EXPECT_EQ (rig.processor.getEngine().viewLane (1).length(), 0);

    // A refusal found in the header says what was found.
    const auto wide = folder.file ("wide.wav");
    const auto bytes = HostileAudioFiles::wav ({ HostileAudioFiles::format (1, 2000, 48000, 24), HostileAudioFiles::data (2, 2000, 3) });
    ASSERT_TRUE (wide.replaceWithData (bytes.data(), bytes.size()));
    EditorMenus::loadAudioChosen (rig.pointer(), 1, wide);
    finishImport (rig);
    EXPECT_EQ (rig.editor->getLastAlert(), "wide.wav was not loaded: its audio is in a form TORVEL does not read "
                                           "(it has 2000 channels, and TORVEL reads 1 to 64). Loop 2 is unchanged.");

    // The texts for what the file left out.
    EXPECT_EQ (TorvelTexts::audioLoaded (2, "set.aiff", 30.0, true, 6),
               "Loop 3: audio loaded: set.aiff (30.0 s), cut to 30 s, the first 2 of its 6 channels");
}

// The importer belongs to the processor: a window closed while a file is read neither
// hears of it nor stops it, and the lane gets its audio.
TEST (EditorImport, AWindowClosedWhileReadingLeavesTheLoadToTheProcessor)
{
    Files::Folder folder;
    const auto take = takeIn (folder);
    Rig rig;

    EditorMenus::loadAudioChosen (rig.pointer(), 3, take);
    rig.editor.reset();

    finishImport (rig);
    EXPECT_EQ (rig.processor.getEngine().viewLane (3).length(), (int) sampleRate / 2);
}

//==============================================================================
// The peer hands a drag to the component under it: the card there shows it takes the
// file, and the drop loads that card's lane. A file not named as audio is not taken.
TEST (EditorImport, ADropOnACardLoadsThatLane)
{
    SKIP_WITHOUT_SCREEN();
    Files::Folder folder;
    const auto take = takeIn (folder);
    Rig rig;
    rig.editor->setVisible (true);
    rig.editor->addToDesktop (0);
    auto* peer = rig.editor->getPeer();
    ASSERT_NE (peer, nullptr);

    const auto dragTo = [&] (const juce::File& file, int lane)
    {
        juce::ComponentPeer::DragInfo info;
        info.files = { file.getFullPathName() };
        info.position = rig.cardArea (lane).getCentre();
        return info;
    };

    const auto targets = [&]
    {
        juce::String lit;

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            lit << (rig.card (lane).isDropTarget() ? "1" : "0");

        return lit;
    };

    EXPECT_FALSE (peer->handleDragMove (dragTo (folder.file ("notes.txt"), 2)));
    EXPECT_EQ (targets(), "000000");

    EXPECT_TRUE (peer->handleDragMove (dragTo (take, 1)));
    EXPECT_EQ (targets(), "010000");
    EXPECT_TRUE (peer->handleDragMove (dragTo (take, 2)));
    EXPECT_EQ (targets(), "001000");

    // JUCE delivers the drop itself a message later.
    EXPECT_TRUE (peer->handleDragDrop (dragTo (take, 2)));
    pumpMessages();
    EXPECT_EQ (targets(), "000000");
    finishImport (rig);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        EXPECT_EQ (rig.processor.getEngine().viewLane (lane).length(), lane == 2 ? (int) sampleRate / 2 : 0) << lane;

    rig.editor->removeFromDesktop();
}

// Without a screen the card is its own target; the first file named as audio is taken.
TEST (EditorImport, ACardTakesTheFirstAudioFileOfADrop)
{
    Files::Folder folder;
    const auto take = takeIn (folder);
    Rig rig;
    const juce::StringArray files { folder.file ("notes.txt").getFullPathName(), take.getFullPathName(),
                                    folder.file ("other.aif").getFullPathName() };

    EXPECT_EQ (LoopCard::firstAudioFile (files), take);
    EXPECT_FALSE (rig.card (5).isInterestedInFileDrag ({ folder.file ("notes.txt").getFullPathName() }));
    EXPECT_TRUE (rig.card (5).isInterestedInFileDrag (files));

    rig.card (5).filesDropped (files, 10, 10);
    finishImport (rig);
    EXPECT_EQ (rig.processor.getEngine().viewLane (5).length(), (int) sampleRate / 2);
}

// The drag's look is drawn over the card's face, inside the card: entering and leaving
// repaint the card alone, and a refresh while the drag stays repaints nothing.
TEST (EditorImport, TheDragOverLookRepaintsOnlyTheCard)
{
    RepaintRig rig;
    rig.recordLoop (40);
    rig.refresh();
    rig.settle();
    const auto before = rig.screen.createCopy();
    const juce::StringArray files { "/tmp/take.wav" };

    rig.card (3).fileDragEnter (files, 20, 20);
    EXPECT_EQ (rig.settle().getBounds(), rig.cardArea (3));

    EXPECT_TRUE (rig.refreshed().isEmpty());
    rig.card (3).fileDragMove (files, 40, 30);
    EXPECT_TRUE (rig.refreshed().isEmpty());

    // The screen differs from before inside card 3 only, and shows what a full paint draws.
    const auto changed = compare (before, rig.screen);
    EXPECT_GT (changed.pixels, 0);
    EXPECT_TRUE (rig.cardArea (3).contains (changed.where)) << changed.where.toString();
    EXPECT_EQ (compare (rig.screen, rig.fullPaint()).pixels, 0);

    rig.card (3).fileDragExit (files);
    EXPECT_EQ (rig.recorder.take().getBounds(), rig.cardArea (3));
    EXPECT_FALSE (rig.card (3).isDropTarget());
}
