#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class TorvelProcessor;

//==============================================================================
/** Beside the sync toggle: what sync follows, the first loop or the host's tempo. Shown
    only once the processor has seen a host's tempo (the desktop app has none); refresh()
    shows it then, repainting nothing else.
*/
class SyncSourceBox : public juce::ComboBox
{
public:
    explicit SyncSourceBox (TorvelProcessor& processor);

    /** Shows the box once a host's tempo has arrived. Message thread, from the window's refresh. */
    void refresh();

    void resized() override;
    void lookAndFeelChanged() override;

private:
    void fitText();

    TorvelProcessor& processorRef;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> attachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SyncSourceBox)
};
