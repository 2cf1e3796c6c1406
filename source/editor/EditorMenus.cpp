/*
 * Puts up the editor's popup menus, its file dialogs and the box that confirms a clear, and turns
 * the answers into engine commands, processor calls or a further dialog. Nothing here waits for
 * the user: a function opens a menu or dialog and returns, and its partner ending in Chosen or
 * Confirmed runs later with the result. The window may have closed in between, so the callbacks
 * carry an EditorPointer and test it before use. A chosen file first updates the folder shared by
 * the whole process, then goes to the processor, and the outcome comes back to the user as a
 * notice or an alert.
 */
#include "EditorMenus.h"

#include "LearnGuide.h"
#include "PluginEditor.h"
#include "SaveTarget.h"
#include "Texts.h"

#include "plugin/BoundedFile.h"

namespace
{
    // The item ids of each menu, as their results come back.
    enum class MidiItem
    {
        // Ids start at 1 because JUCE reports 0 for a menu dismissed without a choice.
        learn = 1,
        clear = 2
    };
    // The ids need not follow the order on screen: loadAudio is 6 but is added third. They must
    // stay non-zero and differ from one another.
    enum class CardItem
    {
        select = 1,
        exportClip = 2,
        clear = 3,
        undo = 4,
        redo = 5,
        loadAudio = 6
    };
    // These numbers overlap those of the other menus: a result of 1 is saveBank here, select on a
    // card and learn on a pedal. That works because each menu has its own result handler.
    enum class SessionItem
    {
        saveBank = 1,
        loadBank = 2,
        exportSelected = 3,
        muteAll = 4
    };

    // A scoped enum does not convert to int by itself, so the cast sits here. A dismissed menu's 0
    // matches no item, and the handlers then fall through without doing anything.
    template <typename Item>
    bool chose (int result, Item item) noexcept
    {
        return result == (int) item;
    }

    // Casts the item just as chose() does, so the id that goes into a menu is the one its result
    // is compared with.
    template <typename Item>
    void addItem (juce::PopupMenu& menu, Item item, const char* text)
    {
        menu.addItem ((int) item, text);
    }

    constexpr int saveFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles | juce::FileBrowserComponent::warnAboutOverwriting;
    constexpr int openFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    // The last folder a dialog's file went to, for the whole process: a bank saved from one
    // window is found from the next one.
    juce::File& lastFolder()
    {
        // Built on first use as an empty File. That is not a directory, so dialogFolder() uses its
        // fallback until a file has been chosen.
        static juce::File folder;
        return folder;
    }

    // A menu is a window of its own on the desktop, placed at its target by JUCE: beside the
    // target, never clipped by the editor's bounds. The pedals sit at the window's bottom,
    // so their menus open upwards, over the window.
    void show (juce::PopupMenu& menu, TorvelEditor& editor, juce::Component& target, std::function<void (int)> chosen,
               juce::PopupMenu::Options::PopupDirection direction = juce::PopupMenu::Options::PopupDirection::downwards)
    {
        menu.setLookAndFeel (&editor.getLook());  // a menu window does not inherit its target's look
        // Returns before the user has picked anything. The caller's local menu and arguments are
        // gone when `chosen` runs, so it can rely only on what it captured.
        menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&target).withPreferredPopupDirection (direction),
                            std::move (chosen));
    }
}

//==============================================================================
bool EditorMenus::canShowBoxes()
{
    // JUCE has no primary display when the process runs without a screen, and a box would then
    // have nowhere to appear.
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

//==============================================================================
void EditorMenus::showMidiMenu (TorvelEditor& editor, int pedal)
{
    // The caller keeps the range: jassert checks it in debug builds only.
    jassert (pedal >= 0 && pedal < Parameters::numPedals);

    juce::PopupMenu menu;
    addItem (menu, MidiItem::learn, TorvelTexts::learnMidi);
    addItem (menu, MidiItem::clear, TorvelTexts::clearMidi);

    // The lambda holds an EditorPointer, not the reference, because the editor can be deleted
    // while its menu is still open.
    show (
        menu, editor, editor.getPedalControl (pedal),
        [pointer = EditorPointer (&editor), pedal] (int result)
        { midiMenuChosen (pointer, pedal, result); },
        juce::PopupMenu::Options::PopupDirection::upwards);
}

void EditorMenus::showCardMenu (TorvelEditor& editor, int lane)
{
    jassert (lane >= 0 && lane < LoopEngine::numLanes);

    juce::PopupMenu menu;
    addItem (menu, CardItem::select, TorvelTexts::selectLoop);
    addItem (menu, CardItem::exportClip, TorvelTexts::exportLoop);
    addItem (menu, CardItem::loadAudio, TorvelTexts::loadAudio);
    menu.addSeparator();
    addItem (menu, CardItem::undo, TorvelTexts::undoLayer);
    addItem (menu, CardItem::redo, TorvelTexts::redoLayer);
    menu.addSeparator();
    addItem (menu, CardItem::clear, TorvelTexts::clearLane);

    show (menu, editor, editor.getCard (lane),
          [pointer = EditorPointer (&editor), lane] (int result)
          { cardMenuChosen (pointer, lane, result); });
}

void EditorMenus::showSessionMenu (TorvelEditor& editor)
{
    juce::PopupMenu menu;
    addItem (menu, SessionItem::saveBank, TorvelTexts::saveBank);
    addItem (menu, SessionItem::loadBank, TorvelTexts::loadBank);
    addItem (menu, SessionItem::exportSelected, TorvelTexts::exportSelected);
    menu.addSeparator();
    addItem (menu, SessionItem::muteAll, TorvelTexts::muteAll);

    // No lane is captured here: exporting the selected loop looks up the selection when the item
    // is chosen.
    show (menu, editor, editor.getSessionButton(),
          [pointer = EditorPointer (&editor)] (int result)
          { sessionMenuChosen (pointer, result); });
}

void EditorMenus::confirmClear (TorvelEditor& editor, int lane)
{
    // With no way to ask, the lane keeps its loop: clearing never goes ahead unconfirmed from
    // here.
    if (! canShowBoxes())
        return;

    // The box reports 1 for its first button and 0 for the second. JUCE takes ownership of the
    // callback object and deletes it after use.
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon,
                                        TorvelTexts::clearTitle (lane),
                                        TorvelTexts::clearMessage,
                                        TorvelTexts::clearButton,
                                        TorvelTexts::keepButton,
                                        &editor,
                                        juce::ModalCallbackFunction::create ([pointer = EditorPointer (&editor), lane] (int result)
                                                                             { clearConfirmed (pointer, lane, result); }));
}

//==============================================================================
void EditorMenus::saveBank (TorvelEditor& editor)
{
    // The chooser has to outlive this call, since its dialog is asynchronous, so ownership moves
    // to the editor. The three last arguments ask for the system's own dialog, treat file packages
    // as files and name no parent.
    editor.launchFileChooser (std::make_unique<juce::FileChooser> (TorvelTexts::saveBankTitle,
                                                                   dialogFolder().getChildFile (TorvelTexts::bankName),
                                                                   TorvelTexts::bankPattern, true, false, nullptr),
                              saveFlags,
                              [pointer = EditorPointer (&editor)] (const juce::FileChooser& fc)
                              { saveBankChosen (pointer, fc.getResult()); });
}

void EditorMenus::loadBank (TorvelEditor& editor)
{
    editor.launchFileChooser (std::make_unique<juce::FileChooser> (TorvelTexts::loadBankTitle, dialogFolder(),
                                                                   TorvelTexts::bankPattern, true, false, nullptr),
                              openFlags,
                              [pointer = EditorPointer (&editor)] (const juce::FileChooser& fc)
                              { loadBankChosen (pointer, fc.getResult()); });
}

// Reached from a card's menu with that card's lane and from the session menu with the selected
// one. The lane is fixed here, so selecting another while the dialog is open does not change what
// is exported.
void EditorMenus::exportClip (TorvelEditor& editor, int lane)
{
    editor.launchFileChooser (std::make_unique<juce::FileChooser> (TorvelTexts::exportTitle,
                                                                   dialogFolder().getChildFile (TorvelTexts::clipName (lane)),
                                                                   TorvelTexts::clipPattern, true, false, nullptr),
                              saveFlags,
                              [pointer = EditorPointer (&editor), lane] (const juce::FileChooser& fc)
                              { exportClipChosen (pointer, lane, fc.getResult()); });
}

void EditorMenus::loadAudio (TorvelEditor& editor, int lane)
{
    editor.launchFileChooser (std::make_unique<juce::FileChooser> (TorvelTexts::loadAudioTitle (lane), dialogFolder(),
                                                                   TorvelTexts::audioPattern, true, false, nullptr),
                              openFlags,
                              [pointer = EditorPointer (&editor), lane] (const juce::FileChooser& fc)
                              { loadAudioChosen (pointer, lane, fc.getResult()); });
}

//==============================================================================
void EditorMenus::midiMenuChosen (EditorPointer editor, int pedal, int result)
{
    if (editor == nullptr)
        return;

    auto& owner = editor->getProcessor();

    if (chose (result, MidiItem::learn))
    {
        // Learn slots count from 1 because 0 means that no pedal is learning. Choosing Learn for
        // pedal 2 sets slot 3; choosing it again finds slot 3 already set, so `starts` is false
        // and the slot goes back to 0.
        const auto slot = pedal + 1;
        const auto starts = owner.getLearnSlot() != slot;
        owner.setLearnSlot (starts ? slot : 0);

        // Asked when learning begins, not when the same item switches it off.
        if (starts)
            LearnGuide::offerSettingsIfNoInput (*editor);
    }
    else if (chose (result, MidiItem::clear))
    {
        // Ends learning whichever pedal it was for, so a message arriving next is not learned
        // straight after the clear.
        owner.setLearnSlot (0);
        // The parameter's id uses the pedal index from 0, unlike the learn slot: pedal 2 is
        // "midi2" here but slot 3 above.
        owner.setParameterValue ("midi" + juce::String (pedal), -1.0f);
    }
}

// Select, undo and redo are queued for the engine at once. Export and load open a file dialog
// first, and clear has to pass the confirmation box before its command is queued.
void EditorMenus::cardMenuChosen (EditorPointer editor, int lane, int result)
{
    if (editor == nullptr)
        return;

    if (chose (result, CardItem::select))
        editor->getProcessor().enqueue (Command::select (lane));
    else if (chose (result, CardItem::exportClip))
        exportClip (*editor, lane);
    else if (chose (result, CardItem::loadAudio))
        loadAudio (*editor, lane);
    else if (chose (result, CardItem::undo))
        editor->getProcessor().enqueue (Command::undo (lane));
    else if (chose (result, CardItem::redo))
        editor->getProcessor().enqueue (Command::redo (lane));
    else if (chose (result, CardItem::clear))
        confirmClear (*editor, lane);
}

void EditorMenus::sessionMenuChosen (EditorPointer editor, int result)
{
    if (editor == nullptr)
        return;

    if (chose (result, SessionItem::saveBank))
        saveBank (*editor);
    else if (chose (result, SessionItem::loadBank))
        loadBank (*editor);
    else if (chose (result, SessionItem::exportSelected))
        exportClip (*editor, editor->getProcessor().getSelectedLane());
    else if (chose (result, SessionItem::muteAll))
        editor->getProcessor().enqueue (Command::muteAll());
}

void EditorMenus::clearConfirmed (EditorPointer editor, int lane, int result)
{
    // 0 is the Keep button or a dismissed box, and both leave the lane alone.
    if (editor == nullptr || result == 0)
        return;

    editor->getProcessor().enqueue (Command::clear (lane));
}

//==============================================================================
juce::File EditorMenus::dialogFolder()
{
    // Tested on each call, since the remembered folder may have been deleted or its drive removed
    // after the last dialog.
    if (lastFolder().isDirectory())
        return lastFolder();

    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    // Some systems have no documents folder, and the home directory stands in for it there.
    return documents.isDirectory() ? documents : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

void EditorMenus::rememberFolderOf (const juce::File& chosen)
{
    // An empty File has no useful parent and would wipe the remembered folder, so it is ignored.
    if (chosen != juce::File())
        lastFolder() = chosen.getParentDirectory();
}

void EditorMenus::saveBankChosen (EditorPointer editor, const juce::File& file)
{
    // JUCE hands back an empty File when the dialog is cancelled, which ends the save without a
    // message.
    if (editor == nullptr || file == juce::File())
        return;

    rememberFolderOf (file);

    // The lambda writes to and reports `target`, the file SaveTarget hands it, rather than the
    // name picked in the dialog. The editor is tested again inside because it may have closed
    // before the lambda runs.
    SaveTarget::saveThen (file, TorvelTexts::bankExtension, editor.getComponent(), [editor] (const juce::File& target)
                          {
        if (editor == nullptr)
            return;

        const auto saved = editor->getProcessor().saveState (target);

        if (saved.failed())
            editor->alert (TorvelTexts::bankNotSaved (saved.getErrorMessage()));
        else
            editor->showNotice (TorvelTexts::bankSaved (target)); });
}

void EditorMenus::loadBankChosen (EditorPointer editor, const juce::File& file)
{
    if (editor == nullptr || file == juce::File())
        return;

    rememberFolderOf (file);

    // The state format's size limit goes with the read. A file that cannot be read is reported
    // with its reason, while one that is read but refused by loadState gets a fixed message.
    const auto read = BoundedFile::read (file, (size_t) StateFormat::maxBytes);

    if (! read.ok())
    {
        editor->alert (TorvelTexts::bankUnreadable (read.reason));
        return;
    }

    auto& owner = editor->getProcessor();
    if (owner.loadState (read.data.getData(), (int) read.data.getSize()).failed())
        editor->alert (TorvelTexts::bankInvalid);
    else
        editor->showNotice (TorvelTexts::bankLoaded (file));
}

void EditorMenus::exportClipChosen (EditorPointer editor, int lane, const juce::File& file)
{
    if (editor == nullptr || file == juce::File())
        return;

    rememberFolderOf (file);

    SaveTarget::saveThen (file, TorvelTexts::clipExtension, editor.getComponent(), [editor, lane] (const juce::File& target)
                          {
        if (editor == nullptr)
            return;

        // Only the lane's number was carried through the dialog, so this exports what the lane
        // holds now, not what it held when the dialog opened.
        const auto exported = editor->getProcessor().exportLane (target, lane);

        if (exported.failed())
            editor->alert (TorvelTexts::clipNotWritten (exported.getErrorMessage()));
        else
            editor->showNotice (TorvelTexts::clipExported (target)); });
}

void EditorMenus::loadAudioChosen (EditorPointer editor, int lane, const juce::File& file)
{
    // Past this test the lane and file go to the processor, and audioRead() reports the result
    // once the import has ended.
    if (editor == nullptr || file == juce::File())
        return;

    rememberFolderOf (file);

    // The processor reads it on its importer's thread; a window closed meanwhile hears nothing.
    editor->getProcessor().loadAudio (lane, file, [editor, lane] (AudioImport::Outcome& outcome)
                                      { audioRead (editor, lane, outcome); });
}

void EditorMenus::audioRead (EditorPointer editor, int lane, const AudioImport::Outcome& outcome)
{
    // A stopped import is neither a success nor an error to the user, so it ends without a notice
    // or an alert.
    if (editor == nullptr || outcome.problem == AudioImport::Problem::stopped)
        return;

    if (outcome.ok())
        editor->showNotice (TorvelTexts::audioLoaded (lane, outcome.fileName, outcome.seconds(), outcome.cut, outcome.fileChannels));
    else
        editor->alert (TorvelTexts::audioNotLoaded (lane, outcome.fileName, outcome.problem, outcome.reason));
}
