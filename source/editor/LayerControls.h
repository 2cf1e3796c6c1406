#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "TorvelLook.h"

class TorvelProcessor;

//==============================================================================
/** A small pedal-faced button for Undo or Redo: its caption and how many layers the
    selected lane can take back or put back. A setter repaints only on a change; the
    button draws no background of its own, so the panel behind it shows at its corners.
*/
class LayerButton : public juce::Button
{
public:
    explicit LayerButton (const juce::String& caption);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void mouseDown (const juce::MouseEvent&) override;

    void setCount (int layers);
    int getCount() const noexcept { return count; }

    /** True while the button's pedal waits to learn its MIDI key. */
    void setLearning (bool isWaiting);
    bool isLearning() const noexcept { return learning; }

    /** "UNDO 2": what the face reads. */
    juce::String getFaceText() const;

    /** Called instead of a press by a popup-menu click. */
    std::function<void()> onPopupMenu;

private:
    int count = 0;
    bool learning = false;
    const juce::Font captionFont { torvelFont (13.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LayerButton)
};

//==============================================================================
/** The selected lane's undo controls, right of its title: the Undo and Redo buttons and
    the lane's overdub feedback as a fader, like the pan fader under the knobs.
*/
class LayerControls : public juce::Component
{
public:
    explicit LayerControls (TorvelProcessor&);
    ~LayerControls() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Attaches the feedback fader to a lane's parameter. */
    void bind (int lane);

    /** Shows the lane's undo and redo counts and which button listens for MIDI. */
    void refresh (int lane);

    LayerButton& getUndoButton() noexcept { return undoButton; }
    LayerButton& getRedoButton() noexcept { return redoButton; }
    juce::Slider& getFeedbackSlider() noexcept { return feedbackSlider; }

    /** A click presses the pedal (Parameters::undoPedal or redoPedal); a popup
        click asks for its MIDI menu.
    */
    std::function<void (int pedal)> onPress, onPopupMenu;

private:
    TorvelProcessor& processorRef;
    LayerButton undoButton, redoButton;
    juce::Slider feedbackSlider;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> feedbackAttachment;
    const juce::Font smallFont { torvelFont (11.0f) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LayerControls)
};
