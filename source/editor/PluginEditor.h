#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "AppServices.h"
#include "EditorLayout.h"
#include "EditorZoom.h"
#include "LayerCache.h"
#include "LayerControls.h"
#include "SyncSourceBox.h"
#include "LearnGuide.h"
#include "LevelMeter.h"
#include "LoopCard.h"
#include "Pedal.h"
#include "Texts.h"
#include "TorvelLook.h"
#include "plugin/PluginProcessor.h"

//==============================================================================
/** The plug-in window: EditorLayout's 1040 x 770, drawn at a zoom from 75 % to 200 % with
    the aspect ratio kept. Everything here runs on the
    message thread; it reads the audio thread's work only through the processor's
    published values, 30 times a second while anything moves and a few times a second
    otherwise. Each refresh repaints only what changed since the one before; the fixed
    drawing behind the controls is a cached picture.
*/
class TorvelEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    static constexpr int width = EditorLayout::width;
    static constexpr int height = EditorLayout::height;
    static constexpr int numKnobControls = 6;

    explicit TorvelEditor (TorvelProcessor&);
    ~TorvelEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void childrenChanged() override;

    /** The window's width over EditorLayout's: every child keeps its layout bounds and is
        drawn scaled by this.
    */
    float getZoom() const noexcept { return EditorZoom::ofWidth (getWidth()); }

    /** Resizes the window to a zoom, clamped to the range; the processor keeps it for the
        next window it makes.
    */
    void setZoom (float zoom);

    /** Keys 1 to 5 press the five pedals and the space bar presses Record; keys 6 and 7
        and Ctrl+Z and Ctrl+Shift+Z press Undo and Redo. A held key presses once. Every
        other key, Return and every other modified key included, is left to others.
    */
    bool keyPressed (const juce::KeyPress&) override;
    bool keyStateChanged (bool isKeyDown) override;

    /** The pedal a key presses (TorvelProcessor's numbering, Undo and Redo after the five), or -1. */
    static int pedalForKey (const juce::KeyPress&) noexcept;

    /** The refresh: follows the selection, sets the pedals' texts and lights, and
        repaints the cards, pedals and lines whose drawing changed; nothing when nothing did.
    */
    void timerCallback() override;

    /** Refreshes per second: fast while a playhead moves, a meter shows a level or a lit
        clip light, or a lane is about to change by itself; slow otherwise.
    */
    static constexpr int movingRefreshHz = 30;
    static constexpr int idleRefreshHz = 10;

    /** Re-attaches the six knobs and the pan slider to one lane's parameters. */
    void bind (int lane);

    /** A one-button information box that returns at once; the message is also kept,
        so a failure can be checked without a screen.
    */
    void alert (const juce::String& message);

    /** Shows the window's own news on the status line (a bank saved or loaded, a WAV
        written) until the engine reports something newer or another lane is selected.
    */
    void showNotice (const juce::String& text);

    /** Opens a file dialog that closes with the window, replacing any open one. */
    void launchFileChooser (std::unique_ptr<juce::FileChooser>, int browserFlags,
                            std::function<void (const juce::FileChooser&)> chosen);

    /** The texts drawn by paint(), exposed for the tests. */
    juce::String laneTitle() const;
    juce::String laneOrigin() const;
    juce::String statusLine() const;
    int selectedLane() const;

    /** The learn line at the top right: the hint, or while a pedal listens what it listens on. */
    const juce::String& learnLine() const noexcept { return shownLines.learn.text; }
    const juce::String& hostTimeLine() const noexcept { return shownLines.hostTime; }

    //==============================================================================
    // The parts the menus and the tests reach.
    TorvelProcessor& getProcessor() noexcept { return processorRef; }
    TorvelLook& getLook() noexcept { return look; }

    LoopCard& getCard (int lane) { return *cards[(size_t) lane]; }
    Pedal& getPedal (int index) { return pedals[(size_t) index]; }
    LayerControls& getLayerControls() noexcept { return layerControls; }

    /** What a pedal's MIDI menu opens from: one of the five pedals, or the Undo or Redo button. */
    juce::Component& getPedalControl (int pedal);
    juce::Slider& getKnobSlider (int index) { return knobSliders[(size_t) index]; }
    juce::Label& getKnobLabel (int index) { return knobLabels[(size_t) index]; }
    juce::Slider& getDrySlider() noexcept { return drySlider; }
    juce::Slider& getPanSlider() noexcept { return panSlider; }
    juce::Slider& getOutputSlider() noexcept { return outputSlider; }
    juce::ToggleButton& getSyncToggle() noexcept { return syncToggle; }
    SyncSourceBox& getSyncSource() noexcept { return syncSource; }
    juce::ToggleButton& getSceneToggle() noexcept { return sceneToggle; }
    juce::ToggleButton& getSplitToggle() noexcept { return splitToggle; }
    juce::TextButton& getSessionButton() noexcept { return sessionButton; }
    LevelMeter& getInputMeter() noexcept { return inputMeter; }
    LevelMeter& getOutputMeter() noexcept { return outputMeter; }

    /** The clock, in milliseconds, that both meters' falls and clip holds follow. */
    void setMeterClock (const LevelMeter::Clock& clock)
    {
        inputMeter.setClock (clock);
        outputMeter.setClock (clock);
    }

    /** The lane the knobs and the pan slider are attached to. */
    int getBoundLane() const noexcept { return boundLane; }

    /** How many parameter attachments hold the lane's controls, the two global faders and the toggles. */
    struct AttachmentCounts
    {
        size_t lane = 0, global = 0, toggles = 0;
    };
    AttachmentCounts getAttachmentCounts() const noexcept { return { laneAttachments.size(), globalAttachments.size(), toggleAttachments.size() }; }

    /** The last message given to alert(). */
    const juce::String& getLastAlert() const noexcept { return lastAlert; }
    void clearLastAlert() { lastAlert.clear(); }

    /** The last file dialog opened, or null if none was. */
    const juce::FileChooser* getFileChooser() const noexcept { return chooser.get(); }

private:
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    void addCards();
    void addPedals();
    void addKnobs();
    void addFaders();
    void addToggles();
    void addMeters();

    // The steps of the refresh.
    int followSelection();
    void refreshPedalCaptions (int lane);
    void showNextPedal (int lane);
    struct PedalFacts;
    PedalFacts pedalFacts (int lane) const;
    void showRecordPedal (const PedalFacts&);
    void showPlayPedal (const PedalFacts&);
    void showClonePedal (const PedalFacts&);
    void showMorphPedal (MorphMode);
    void refreshMidiLines();
    void refreshCards();
    void refreshLines();
    void followNotices (int lane);
    void refreshMeters();
    void followMovement();
    void refreshSoon();

    void drawBackdrop (juce::Graphics&) const;
    void drawLayout (juce::Graphics&);
    void fillBeyondLayout (juce::Graphics&) const;
    void scaleChildren();

    /** Repaints an area of the window's own drawing, given in EditorLayout's coordinates. */
    void repaintArea (juce::Rectangle<int>);

    /** The window's own lines that change: what paint() last drew, or will draw. */
    struct Lines
    {
        juce::String title, origin, status, hostTime;
        bool working = false;
        LearnGuide::Line learn;
    };

    Pedal& pedal (Action action) { return getPedal ((int) action); }

    /** The status line's notices: the engine's newest report, which belongs to the lane
        selected when the window first saw it, and the window's own newest notice. A
        notice shows only on its lane: another selection clears it for good.
    */
    struct StatusNotices
    {
        EventReport seen;
        int seenLane = -1;  // -1 once cleared by a selection
        juce::String own;
        std::uint16_t ownAfter = 0;  // the engine's report it came after
        int ownLane = -1;
    };

    struct Status
    {
        juce::String text;
        bool working = false;
    };

    Status currentStatus() const;

    //==============================================================================
    TorvelProcessor& processorRef;
    TorvelLook look;
    int boundLane = -1;
    Lines shownLines;
    StatusNotices statusNotices;

    // The backdrop, and the six cards' faces, each cached at their places in the window.
    LayerCanvas backdropCanvas, cardCanvas;
    LayerCache backdrop { backdropCanvas };

    std::array<std::unique_ptr<LoopCard>, LoopEngine::numLanes> cards;
    std::array<Pedal, numActions> pedals;
    std::array<juce::Slider, numKnobControls> knobSliders;
    std::array<juce::Label, numKnobControls> knobLabels;
    juce::Slider drySlider, panSlider, outputSlider;
    juce::ToggleButton syncToggle { TorvelTexts::syncToggle }, sceneToggle { TorvelTexts::sceneToggle }, splitToggle { TorvelTexts::splitToggle };
    juce::TextButton sessionButton { TorvelTexts::sessionButton };
    LevelMeter inputMeter { TorvelTexts::inputMeter, EditorLayout::inputMeterCaption() };
    LevelMeter outputMeter { TorvelTexts::outputMeter, EditorLayout::outputMeterCaption() };
    LayerControls layerControls { processorRef };
    SyncSourceBox syncSource { processorRef };

    // Declared after the controls they hold, so they go first.
    std::vector<std::unique_ptr<SliderAttachment>> laneAttachments;
    std::vector<std::unique_ptr<SliderAttachment>> globalAttachments;
    std::vector<std::unique_ptr<ButtonAttachment>> toggleAttachments;

    std::unique_ptr<juce::FileChooser> chooser;
    juce::TooltipWindow tooltips { this, 600 };
    juce::String lastAlert;

    const juce::Font smallFont { torvelFont (11.0f) };
    const juce::Font titleFont { torvelFont (29.0f, juce::Font::bold) };
    const juce::Font watermarkFont { torvelFont (151.0f, juce::Font::bold) };
    const juce::Font laneFont { torvelFont (14.0f, juce::Font::bold) };

    void pressPedal (int pedal);

    // The pedal keys down since they pressed their pedal, so that a held key presses once.
    juce::Array<int> heldKeys;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelEditor)
};
