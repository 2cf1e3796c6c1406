/*
 * Chooses the line that tells the user what MIDI learn is listening to, and offers the MIDI
 * settings when no input is open. Both work from the AppServices callbacks, which may be unset.
 * The offer does not block: the box's answer arrives later in offerAnswered().
 */
#include "LearnGuide.h"

#include "EditorMenus.h"
#include "PluginEditor.h"
#include "Texts.h"

LearnGuide::Line LearnGuide::lineFor (int learnSlot, const AppServices& services)
{
    if (learnSlot <= 0)
        return { TorvelTexts::learnHint, false };

    // A plug-in has no inputs of its own: whatever the host routes to it is what it hears.
    if (! services.openMidiInputs)
        return { TorvelTexts::listeningInHost, false };

    const auto inputs = services.openMidiInputs();

    if (inputs.isEmpty())
        return { TorvelTexts::listeningNoInput, true };

    return { TorvelTexts::listeningOn (inputs), false };
}

void LearnGuide::offerSettingsIfNoInput (TorvelEditor& editor)
{
    const auto& services = AppServices::get();

    // The order matters: openMidiInputs is checked before it is called.
    if (! services.openMidiInputs || ! services.showAudioSettings || ! services.openMidiInputs().isEmpty() || ! EditorMenus::canShowBoxes())
        return;

    // The callback captures nothing, so the answer does not depend on the editor still existing.
    // OK gives 1, while Cancel gives 0 and does nothing.
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::QuestionIcon,
                                        TorvelTexts::noMidiInputTitle,
                                        TorvelTexts::noMidiInputMessage,
                                        TorvelTexts::openMidiSettings,
                                        TorvelTexts::notNow,
                                        &editor,
                                        juce::ModalCallbackFunction::create ([] (int result)
                                                                             { offerAnswered (result); }));
}

void LearnGuide::offerAnswered (int result)
{
    // Looked up at the answer: the app may have gone meanwhile.
    if (result != 0)
        if (const auto& show = AppServices::get().showAudioSettings)
            show();
}
