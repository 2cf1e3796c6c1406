/*
 * Shows the undo and redo counts and the feedback fader for one lane, and turns clicks on the two
 * buttons into pedal numbers for whoever sets onPress and onPopupMenu. No click changes a count
 * here: the faces follow refresh(), which reads the lane's engine status and the processor's learn
 * slot. bind() picks the lane the fader edits and refresh() the lane whose counts are shown, so
 * both must be given the same lane for the controls to agree.
 */
#include "LayerControls.h"

#include "EditorLayout.h"
#include "Texts.h"
#include "plugin/PluginProcessor.h"

//==============================================================================
LayerButton::LayerButton (const juce::String& caption)
    : juce::Button (caption)
{
    // The window keeps the keys that play the pedals.
    setWantsKeyboardFocus (false);
}

void LayerButton::setCount (int layers)
{
    if (layers == count)
        return;

    count = layers;
    repaint();
}

void LayerButton::setLearning (bool isWaiting)
{
    if (isWaiting == learning)
        return;

    learning = isWaiting;
    repaint();
}

juce::String LayerButton::getFaceText() const
{
    return getButtonText() + " " + juce::String (count);
}

void LayerButton::mouseDown (const juce::MouseEvent& e)
{
    // A popup click stops here even with no handler set. The base class never sees it, so the
    // button does not go down and no onClick follows.
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu();

        return;
    }

    juce::Button::mouseDown (e);
}

void LayerButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::LayerFace;

    // The one-pixel inset leaves room for the outline, which is centred on the face's edge: at the
    // highlighted thickness of 2 it reaches one pixel outwards, just to the bounds.
    const auto face = getLocalBounds().reduced (1).toFloat();
    const auto h = getHeight();

    g.setGradientFill (juce::ColourGradient (shouldDrawButtonAsDown ? pedalTopDown : pedalTop, 0.0f, 0.0f,
                                             pedalBottom, 0.0f, (float) (h - 2), false));
    g.fillRoundedRectangle (face, Face::cornerSize);

    g.setColour (learning ? warm : pedalOutline);
    g.drawRoundedRectangle (face, Face::cornerSize, shouldDrawButtonAsHighlighted ? 2.0f : 1.0f);

    const auto w = getWidth();
    TorvelLook::drawTextLine (g, learning ? juce::String (TorvelTexts::listening) : getButtonText(), captionFont,
                              learning ? warm : ink, Face::caption (w), juce::Justification::centredLeft);
    TorvelLook::drawTextLine (g, juce::String (count), captionFont, count > 0 ? accent : dim,
                              Face::count (w), juce::Justification::centredRight);
}

//==============================================================================
LayerControls::LayerControls (TorvelProcessor& p)
    : processorRef (p),
      undoButton (TorvelTexts::undoButton),
      redoButton (TorvelTexts::redoButton)
{
    // Clicks between the controls fall through to whatever lies behind; the children still get
    // theirs.
    setInterceptsMouseClicks (false, true);

    const std::pair<LayerButton*, int> buttons[] { { &undoButton, Parameters::undoPedal },
                                                   { &redoButton, Parameters::redoPedal } };

    for (const auto& [button, pedal] : buttons)
    {
        addAndMakeVisible (*button);
        button->setTooltip (pedal == Parameters::undoPedal ? TorvelTexts::undoTooltip : TorvelTexts::redoTooltip);
        // The pedal is copied because the loop's variables are gone by the time of a click.
        // onPress is looked up at the click, so it may be set or replaced after construction.
        button->onClick = [this, pedal = pedal]
        { if (onPress != nullptr) onPress (pedal); };
        button->onPopupMenu = [this, pedal = pedal]
        { if (onPopupMenu != nullptr) onPopupMenu (pedal); };
    }

    addAndMakeVisible (feedbackSlider);
    feedbackSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    feedbackSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, EditorLayout::faderTextBoxWidth, EditorLayout::faderTextBoxHeight);
    feedbackSlider.setTooltip (TorvelTexts::feedbackTooltip);
}

LayerControls::~LayerControls() = default;

void LayerControls::paint (juce::Graphics& g)
{
    TorvelLook::drawTextLine (g, TorvelTexts::feedbackLabel, smallFont, TorvelColours::dim,
                              EditorLayout::LayerFace::feedbackLabel(), juce::Justification::centredLeft);
}

void LayerControls::resized()
{
    namespace Face = EditorLayout::LayerFace;
    undoButton.setBounds (Face::undoButton());
    redoButton.setBounds (Face::redoButton());
    feedbackSlider.setBounds (Face::feedbackSlider());
}

void LayerControls::bind (int lane)
{
    // The old attachment must go before the new one is built. With both alive, moving the slider
    // to the new lane's value would also write that value into the previous lane's parameter.
    feedbackAttachment.reset();
    feedbackAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (
        processorRef.getValueTree(), Parameters::laneID (lane, "feedback"), feedbackSlider);
}

void LayerControls::refresh (int lane)
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    undoButton.setCount (status.undoLayers.load());
    redoButton.setCount (status.redoLayers.load());

    const auto slot = processorRef.getLearnSlot();
    // The learn slot is the pedal number plus one. It holds a single value, so at most one of the
    // two buttons shows as listening.
    undoButton.setLearning (slot == Parameters::undoPedal + 1);
    redoButton.setLearning (slot == Parameters::redoPedal + 1);
}
