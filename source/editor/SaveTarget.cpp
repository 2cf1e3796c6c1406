/*
 * Settles which file a save writes and holds the save back when that file would replace one nobody
 * was asked about. saveThen() runs resolve() first, then either saves at once or hands the save to
 * askToReplace(), whose answer decides it later. Nothing is kept between calls.
 */
#include "SaveTarget.h"

#include "EditorMenus.h"
#include "Texts.h"

namespace SaveTarget
{
    Choice resolve (const juce::File& chosen, const juce::String& extension)
    {
        Choice choice;
        // An extension already there is replaced, not added to: "take.aif" saved as "wav" becomes
        // "take.wav".
        choice.file = chosen.withFileExtension (extension);

        // A folder cannot be replaced: the save itself fails and says so.
        choice.askFirst = choice.file != chosen && choice.file.exists() && ! choice.file.isDirectory();
        return choice;
    }

    void askToReplace (const juce::File& file, juce::Component* parent, std::function<void (bool)> answered)
    {
        // Here the answer comes before this function returns; with a box it comes later.
        if (! EditorMenus::canShowBoxes())
            return answered (false);

        auto box = std::make_unique<juce::AlertWindow> (TorvelTexts::replaceTitle, TorvelTexts::replaceMessage (file),
                                                        juce::MessageBoxIconType::WarningIcon, parent);

        // A box does not take its parent's look on its own.
        if (parent != nullptr)
            box->setLookAndFeel (&parent->getLookAndFeel());

        box->addButton (TorvelTexts::replaceButton, 1);
        box->addButton (TorvelTexts::keepFileButton, 0, juce::KeyPress (juce::KeyPress::returnKey),
                        juce::KeyPress (juce::KeyPress::escapeKey));

        // The box outlives this call: the last argument makes it delete itself once dismissed,
        // hence release(). Only result 1, the Replace button, counts as yes.
        box.release()->enterModalState (true, juce::ModalCallbackFunction::create ([answered = std::move (answered)] (int result)
                                                                                   { answered (result == 1); }),
                                        true);
    }

    void saveThen (const juce::File& chosen, const juce::String& extension, juce::Component* parent,
                   std::function<void (const juce::File&)> save)
    {
        if (chosen == juce::File())
            return;

        const auto choice = resolve (chosen, extension);

        if (! choice.askFirst)
            return save (choice.file);

        askToReplace (choice.file, parent, [file = choice.file, save = std::move (save)] (bool replace)
                      {
            if (replace)
                save (file); });
    }
}
