#include "SyncSourceBox.h"

#include "plugin/PluginProcessor.h"
#include "Texts.h"

SyncSourceBox::SyncSourceBox (TorvelProcessor& processor)
    : processorRef (processor)
{
    // In the order of the parameter's choices: the attachment maps choice k to item k + 1.
    addItemList ({ TorvelTexts::syncSourceFirstLoop, TorvelTexts::syncSourceHost }, 1);
    setTooltip (TorvelTexts::syncSourceTooltip);
    setWantsKeyboardFocus (false);  // the window keeps the pedal keys
    attachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (processor.getValueTree(), "sync_source", *this);
    setVisible (false);
    refresh();
}

void SyncSourceBox::refresh()
{
    // setVisible repaints only when the box's visibility changes.
    setVisible (processorRef.hasSeenHostTempo());
}

void SyncSourceBox::resized()
{
    juce::ComboBox::resized();
    fitText();
}

void SyncSourceBox::lookAndFeelChanged()
{
    juce::ComboBox::lookAndFeelChanged();
    fitText();
}

/** The box sits in the gap after the sync toggle's caption: its text a size smaller than
    a box's, up to the arrow.
*/
void SyncSourceBox::fitText()
{
    for (auto* child : getChildren())
    {
        if (auto* const text = dynamic_cast<juce::Label*> (child))
        {
            text->setFont (juce::Font (11.5f));
            text->setBorderSize ({ 1, 4, 1, 0 });
            text->setBounds (1, 1, getWidth() - 30, getHeight() - 2);  // the arrow takes the last 30
        }
    }
}
