#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "plugin/PluginProcessor.h"

//==============================================================================
/** The editor palette. */
namespace TorvelColours
{
    const juce::Colour bg     { 0xff180c10 };
    const juce::Colour panel  { 0xff2c161d };
    const juce::Colour ink    { 0xffffeeee };
    const juce::Colour dim    { 0xffc09b9f };
    const juce::Colour accent { 0xffff5364 };
    const juce::Colour warm   { 0xffffb085 };
    const juce::Colour rose   { 0xffff8995 };
}

/** The editor's texts that the refresh, the cards and the tests share. */
namespace TorvelTexts
{
    extern const std::array<const char*, 6> modes;
    extern const std::array<const char*, 8> notices;
}

/** The one place that builds the editor's fonts. */
juce::Font torvelFont (float height, int styleFlags = juce::Font::plain);

//==============================================================================
/** Dark red styling for the standard controls; draws the rotary knobs itself. */
class TorvelLook  : public juce::LookAndFeel_V4
{
public:
    TorvelLook();
    ~TorvelLook() override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float position, float startAngle, float endAngle, juce::Slider&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelLook)
};

//==============================================================================
/** One of the five foot-switch buttons. */
class Pedal  : public juce::TextButton
{
public:
    Pedal() = default;
    ~Pedal() override;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** The colour of a lit pedal: warm for the record pedal, accent for the rest. */
    juce::Colour litColour() const;

    int index = 0;
    juce::String hint;
    juce::String midiText;
    bool lit = false;
    bool learning = false;
    std::function<void()> onPopupMenu;

private:
    // Built once: a font resolves its typeface on first use.
    const juce::Font smallFont { torvelFont (10.0f) };
    const juce::Font captionFont { torvelFont (18.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Pedal)
};

//==============================================================================
/** The panel that stands for one lane in the row of six. */
class LoopCard  : public juce::Component
{
public:
    LoopCard (TorvelProcessor&, int lane);
    ~LoopCard() override;

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** The one-word state the card shows, from the lane's published status. */
    juce::String statusWord() const;
    /** "LOOP LANE" or "CLONE OF n". */
    juce::String sourceLine() const;
    /** Mode and seconds, or "30 s MAX" for an empty lane. */
    juce::String infoLine() const;

    std::function<void (int)> onPopupMenu;

private:
    TorvelProcessor& processorRef;
    const int lane;
    const juce::Font numberFont { torvelFont (23.0f, juce::Font::bold) };
    const juce::Font smallFont { torvelFont (10.0f) };
    const juce::Font wordFont { torvelFont (11.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopCard)
};

//==============================================================================
/** The plug-in window: a fixed 1040 x 770 component. */
class TorvelEditor  : public juce::AudioProcessorEditor,
                      public juce::Timer
{
public:
    static constexpr int width = 1040;
    static constexpr int height = 770;

    explicit TorvelEditor (TorvelProcessor&);
    ~TorvelEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    /** Re-attaches the six knobs and the pan slider to one lane's parameters. */
    void bind (int lane);

    /** A one-button information box that returns at once; the message is also kept
        in lastAlert.
    */
    void alert (juce::String message);

    //==============================================================================
    void midiMenu (int pedal);
    void cardMenu (int lane);
    void sessionMenu();

    /** Asks before a lane is cleared; only "Clear loop" posts the clear. */
    void confirmClear (int lane);

    void saveBank();
    void loadBank();
    void exportClip (int lane);

    //==============================================================================
    // What happens after a menu, box or dialog returns. A null editor means the window
    // was closed meanwhile; an empty file means the dialog was cancelled.
    static void midiMenuChosen (juce::Component::SafePointer<TorvelEditor>, int pedal, int result);
    static void cardMenuChosen (juce::Component::SafePointer<TorvelEditor>, int lane, int result);
    static void sessionMenuChosen (juce::Component::SafePointer<TorvelEditor>, int result);
    static void clearConfirmed (juce::Component::SafePointer<TorvelEditor>, int lane, int result);
    static void saveBankChosen (juce::Component::SafePointer<TorvelEditor>, const juce::File&);
    static void loadBankChosen (juce::Component::SafePointer<TorvelEditor>, const juce::File&);
    static void exportClipChosen (juce::Component::SafePointer<TorvelEditor>, int lane, const juce::File&);

    /** The texts drawn by paint(), exposed for the tests. */
    juce::String laneTitle() const;
    juce::String laneOrigin() const;
    juce::String statusLine() const;
    int selectedLane() const;

    //==============================================================================
    TorvelProcessor& processorRef;
    TorvelLook look;
    int boundLane = -1;
    std::array<std::unique_ptr<LoopCard>, LoopEngine::numLanes> cards;
    std::array<Pedal, TorvelProcessor::numPedals> pedals;
    std::array<juce::Slider, 6> knobSliders;
    std::array<juce::Label, 6> knobLabels;
    juce::Slider drySlider, panSlider, outputSlider;
    juce::ToggleButton syncToggle { "SYNC LOOPS" }, sceneToggle { "SCENE MODE" }, splitToggle { "SPLIT OUTPUTS" };
    juce::TextButton sessionButton { "SESSION  +" };
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> laneAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> globalAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment>> toggleAttachments;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::TooltipWindow tooltips { this, 600 };

    /** The last message given to alert(), so a failure can be checked without a screen. */
    juce::String lastAlert;

private:
    const juce::Font smallFont { torvelFont (11.0f) };
    const juce::Font titleFont { torvelFont (29.0f, juce::Font::bold) };
    const juce::Font watermarkFont { torvelFont (151.0f, juce::Font::bold) };
    const juce::Font laneFont { torvelFont (14.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelEditor)
};
