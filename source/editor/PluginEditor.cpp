#include "PluginEditor.h"

#include <algorithm>
#include <cmath>
#include <string_view>

//==============================================================================
const std::array<const char*, 6> TorvelTexts::modes
{
    "ORIGINAL", "REVERSE", "HALF-SPEED", "DOUBLE-SPEED", "STUTTER", "DRIFT"
};

const std::array<const char*, 8> TorvelTexts::notices
{
    "Ready. Record a phrase. Clone it. Make it something else.",
    "That lane is empty. Hit Record to begin.",
    "All six lanes are full. Clear a lane from its right-click menu.",
    "Working... playback continues while a clone is copied.",
    "Phrase too short. Record at least 25 milliseconds.",
    "Independent clone ready. Morph it without changing the source.",
    "Lane cleared.",
    "30-second limit reached. Your phrase is now looping."
};

juce::Font torvelFont (float height, int styleFlags)
{
    return juce::Font (height, styleFlags);
}

namespace
{
    using namespace TorvelColours;

    constexpr int numKnobControls = 6;

    const std::array<const char*, numKnobControls> knobCaptions { "RATE", "MOTION", "DIRT", "ECHO", "TONE", "LEVEL" };
    const std::array<const char*, numKnobControls> knobStems { "rate", "slice", "dirt", "echo", "tone", "level" };
    const std::array<const char*, numKnobControls> knobTooltips
    {
        "Independent tape speed. Pitch follows speed. Morph can reverse, halve or double it.",
        "Stutter slice length or Drift wobble depth; also changes echo time.",
        "Per-lane saturation.",
        "Per-lane echo feedback, up to 85%.",
        "Per-lane low-pass brightness.",
        "Level of this loop only."
    };

    // Published state codes the editor tells apart.


    // MIDI key codes: controllers below this, notes from it on.
    constexpr int firstNoteCode = 128;

    // Where a lane's morph mode sits among its parameters.
    constexpr size_t modeParameter = TorvelProcessor::modeSlot;

    // Horizontal spacing of the rows of cards, knobs and pedals.
    constexpr int cardPitch = 165;
    constexpr int knobPitch = 160;
    constexpr int pedalPitch = 199;

    constexpr int refreshHz = 25;
    constexpr float cornerSize = 12.0f;

    // Shades that only one drawing uses.
    const juce::Colour selectedBody   { 0xff4d202d };
    const juce::Colour cardOutline    { 0xff66303d };
    const juce::Colour ruleColour     { 0xff60303b };
    const juce::Colour pedalTop       { 0xff713240 };
    const juce::Colour pedalTopDown   { 0xff411e29 };
    const juce::Colour pedalBottom    { 0xff30151e };
    const juce::Colour pedalOutline   { 0xff8d4553 };
    const juce::Colour pedalIndicator { 0xffa5606c };
    const juce::Colour knobTrack      { 0xff66313c };
    const juce::Colour knobTop        { 0xff80424f };
    const juce::Colour knobBottom     { 0xff321820 };

    constexpr float watermarkAlpha = 0.075f;
    constexpr float waveAlphaFull = 0.8f;
    constexpr float waveAlphaEmpty = 0.15f;
    constexpr float playheadAlpha = 0.6f;

    constexpr int saveFlags = juce::FileBrowserComponent::saveMode
                            | juce::FileBrowserComponent::canSelectFiles
                            | juce::FileBrowserComponent::warnAboutOverwriting;
    constexpr int openFlags = juce::FileBrowserComponent::openMode
                            | juce::FileBrowserComponent::canSelectFiles;
    static_assert (saveFlags == 134 && openFlags == 5);

    int clampLane (int lane) noexcept
    {
        return juce::jlimit (0, LoopEngine::numLanes - 1, lane);
    }

    int clampMode (int mode) noexcept
    {
        return juce::jlimit (0, (int) TorvelTexts::modes.size() - 1, mode);
    }

    juce::String twoDigits (int number)
    {
        return juce::String (number).paddedLeft ('0', 2);
    }

    void drawLabel (juce::Graphics& g, const juce::String& text, const juce::Font& font, juce::Colour colour,
                    juce::Rectangle<int> area, juce::Justification justification)
    {
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, area, justification, true);
    }

    // JUCE lays a box out on the primary display and dereferences it; without any
    // screen (a host that never shows the window) there is nowhere to put one.
    bool canShowBoxes()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    // A vertical line of thickness 1 is the rectangle around it; filling that avoids
    // building a path for each of the card's 97 lines.
    void drawVerticalLine (juce::Graphics& g, float x, float top, float bottom)
    {
        g.fillRect (juce::Rectangle<float> (x - 0.5f, top, 1.0f, bottom - top));
    }
}

//==============================================================================
TorvelLook::TorvelLook()
{
    setColour (juce::TextButton::buttonColourId, panel);
    setColour (juce::TextButton::textColourOffId, ink);
    setColour (juce::ToggleButton::textColourId, dim);
    setColour (juce::ToggleButton::tickColourId, accent);
    setColour (juce::Slider::thumbColourId, accent);
    setColour (juce::Slider::trackColourId, accent);
    setColour (juce::Slider::textBoxTextColourId, ink);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, ink);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accent);
    setColour (juce::PopupMenu::highlightedTextColourId, bg);
}

TorvelLook::~TorvelLook() = default;

void TorvelLook::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                   float position, float startAngle, float endAngle, juce::Slider&)
{
    constexpr float inset = 9.0f;
    constexpr float arcThickness = 3.0f;
    constexpr float bodyInset = 7.0f;
    constexpr float pointerInner = 0.46f;
    constexpr float pointerOuter = 0.72f;
    constexpr float pointerThickness = 2.4f;
    constexpr float quarterTurn = 1.5707964f;

    const auto w = std::max ((float) width - 2.0f * inset, 0.0f);
    const auto h = std::max ((float) height - 2.0f * inset, 0.0f);
    const auto cx = (float) x + inset + w / 2.0f;
    const auto cy = (float) y + inset + h / 2.0f;
    const auto r = std::min (w, h) / 2.0f;

    juce::Path track;
    track.addCentredArc (cx, cy, r, r, 0.0f, startAngle, endAngle, true);
    g.setColour (knobTrack);
    g.strokePath (track, juce::PathStrokeType (arcThickness));

    const auto angle = startAngle + position * (endAngle - startAngle);

    juce::Path value;
    value.addCentredArc (cx, cy, r, r, 0.0f, startAngle, angle, true);
    g.setColour (accent);
    g.strokePath (value, juce::PathStrokeType (arcThickness));

    // A knob too small for its body would get a disc of negative size, which the
    // renderer draws as a positive one.
    if (r > bodyInset)
    {
        g.setGradientFill (juce::ColourGradient (knobTop, cx, cy - r, knobBottom, cx, cy + r, false));
        g.fillEllipse (cx - r + bodyInset, cy - r + bodyInset, 2.0f * r - 2.0f * bodyInset, 2.0f * r - 2.0f * bodyInset);
    }

    const auto theta = angle - quarterTurn;
    const auto cosine = std::cos (theta);
    const auto sine = std::sin (theta);
    g.setColour (ink);
    g.drawLine (cx + pointerInner * r * cosine, cy + pointerInner * r * sine,
                cx + pointerOuter * r * cosine, cy + pointerOuter * r * sine,
                pointerThickness);
}

//==============================================================================
Pedal::~Pedal()
{
    onPopupMenu = nullptr;
}

juce::Colour Pedal::litColour() const
{
    return index == (int) Action::record ? warm : accent;
}

void Pedal::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu();

        return;
    }

    juce::TextButton::mouseDown (e);
}

void Pedal::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto face = getLocalBounds().reduced (1).toFloat();
    const auto lightColour = litColour();

    g.setGradientFill (juce::ColourGradient (shouldDrawButtonAsDown ? pedalTopDown : pedalTop, 0.0f, 0.0f,
                                             pedalBottom, 0.0f, (float) (h - 2), false));
    g.fillRoundedRectangle (face, cornerSize);

    g.setColour (learning ? warm : (lit ? lightColour : pedalOutline));
    g.drawRoundedRectangle (face, cornerSize, shouldDrawButtonAsHighlighted ? 2.0f : 1.0f);

    g.setColour (lit ? lightColour : pedalIndicator);
    g.fillRoundedRectangle (14.0f, 13.0f, 22.0f, 4.0f, 2.0f);

    drawLabel (g, "0" + juce::String (index + 1), smallFont, dim, { w - 34, 9, 22, 18 }, juce::Justification::centredRight);
    drawLabel (g, getButtonText(), captionFont, ink, { 14, 30, w - 28, 26 }, juce::Justification::centredLeft);
    drawLabel (g, hint, smallFont, lit ? lightColour : dim, { 14, 62, w - 28, 17 }, juce::Justification::centredLeft);
    drawLabel (g, midiText, smallFont, learning ? warm : dim, { 14, 88, w - 28, 17 }, juce::Justification::centredLeft);
}

//==============================================================================
LoopCard::LoopCard (TorvelProcessor& p, int laneIndex)
    : processorRef (p), lane (laneIndex)
{
    setTitle ("Loop " + juce::String (lane + 1));
}

LoopCard::~LoopCard()
{
    onPopupMenu = nullptr;
}

void LoopCard::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu (lane);

        return;
    }

    processorRef.enqueue (Command::select (lane));
}

juce::String LoopCard::statusWord() const
{
    const auto& status = processorRef.engine.status[(size_t) lane];
    const auto state = status.state.load();

    if (status.armed.load() != LaneOp::none)  return "ARMED / WAIT";
    if (state == LaneState::recording)        return "RECORDING";
    if (state == LaneState::overdubbing)      return "OVERDUB";
    if (state == LaneState::copying)          return "COPYING...";
    if (status.length.load() <= 0)            return "EMPTY";
    if (status.playing.load())                return "PLAYING";

    return "MUTED";
}

juce::String LoopCard::sourceLine() const
{
    const auto source = processorRef.engine.status[(size_t) lane].cloneOf.load();
    return source < 0 ? juce::String ("LOOP LANE") : "CLONE OF " + juce::String (source + 1);
}

juce::String LoopCard::infoLine() const
{
    const auto& status = processorRef.engine.status[(size_t) lane];
    const auto length = status.length.load();

    if (length <= 0)
        return "30 s MAX";

    const auto seconds = (double) length / std::max (processorRef.engine.publishedRate.load(), 1.0);
    return juce::String (TorvelTexts::modes[(size_t) clampMode ((int) status.mode.load())])
         + " / " + juce::String (seconds, 1) + " s";
}

void LoopCard::paint (juce::Graphics& g)
{
    const auto& status = processorRef.engine.status[(size_t) lane];
    const auto w = getWidth();
    const auto state = status.state.load();
    const auto recording = state == LaneState::recording;
    const auto playing = status.playing.load();
    const auto empty = status.length.load() <= 0;
    const auto selected = (int) processorRef.selectedValue->load() == lane;
    const auto numberColour = recording ? warm : (selected ? accent : dim);

    const auto body = getLocalBounds().reduced (1).toFloat();
    g.setColour (selected ? selectedBody : panel);
    g.fillRoundedRectangle (body, cornerSize);
    g.setColour (selected ? accent : cardOutline);
    g.drawRoundedRectangle (body, cornerSize, selected ? 1.5f : 1.0f);

    drawLabel (g, twoDigits (lane + 1), numberFont, numberColour,
               { 14, 11, 45, 28 }, juce::Justification::centredLeft);

    g.setColour (recording ? warm : (playing ? rose : dim));
    g.fillEllipse ((float) (w - 24), 19.0f, 7.0f, 7.0f);

    drawLabel (g, sourceLine(), smallFont, dim, { 14, 42, w - 28, 15 }, juce::Justification::centredLeft);

    constexpr float waveCentre = 82.0f;
    constexpr float waveHalfHeight = 16.0f;
    constexpr float minimumHalfHeight = 0.4f;
    const auto waveWidth = (float) (w - 28);

    g.setColour (numberColour.withAlpha (empty ? waveAlphaEmpty : waveAlphaFull));

    for (int i = 0; i < LaneStatus::overviewPoints; ++i)
    {
        const auto x = 14.0f + waveWidth * (float) i / (float) LaneStatus::overviewPoints;
        const auto peak = status.overview[(size_t) i].load();
        const auto halfHeight = std::max (std::min (2.0f * peak, 1.0f) * waveHalfHeight, minimumHalfHeight);
        drawVerticalLine (g, x, waveCentre - halfHeight, waveCentre + halfHeight);
    }

    if (! empty)
    {
        g.setColour (ink.withAlpha (playheadAlpha));
        drawVerticalLine (g, 14.0f + status.position.load() * waveWidth, 65.0f, 99.0f);
    }

    drawLabel (g, statusWord(), wordFont, recording ? warm : ink,
               { 14, 110, w - 28, 18 }, juce::Justification::centredLeft);
    drawLabel (g, infoLine(), smallFont, dim, { 14, 131, w - 28, 18 }, juce::Justification::centredLeft);
}

//==============================================================================
TorvelEditor::TorvelEditor (TorvelProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    setLookAndFeel (&look);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        auto& card = cards[(size_t) lane];
        card = std::make_unique<LoopCard> (processorRef, lane);
        addAndMakeVisible (*card);
        card->onPopupMenu = [this] (int chosen) { cardMenu (chosen); };
    }

    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
    {
        auto& pedal = pedals[(size_t) i];
        pedal.index = i;
        addAndMakeVisible (pedal);
        pedal.onClick = [this, i] { processorRef.enqueue (Command::pedal ((Action) i)); };
        pedal.onPopupMenu = [this, i] { midiMenu (i); };
    }

    for (int i = 0; i < numKnobControls; ++i)
    {
        auto& knob = knobSliders[(size_t) i];
        addAndMakeVisible (knob);
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 90, 22);
        knob.setTooltip (knobTooltips[(size_t) i]);

        auto& label = knobLabels[(size_t) i];
        addAndMakeVisible (label);
        label.setText (knobCaptions[(size_t) i], juce::dontSendNotification);
        label.setFont (torvelFont (11.0f));
        label.setColour (juce::Label::textColourId, dim);
        label.setJustificationType (juce::Justification::centred);
    }

    for (auto* slider : { &drySlider, &panSlider, &outputSlider })
    {
        addAndMakeVisible (*slider);
        slider->setSliderStyle (juce::Slider::LinearHorizontal);
        slider->setTextBoxStyle (juce::Slider::TextBoxRight, false, 48, 22);
    }

    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    globalAttachments.push_back (std::make_unique<SliderAttachment> (processorRef.parameters, "dry", drySlider));
    globalAttachments.push_back (std::make_unique<SliderAttachment> (processorRef.parameters, "output", outputSlider));

    for (auto* toggle : { &syncToggle, &sceneToggle, &splitToggle })
        addAndMakeVisible (*toggle);

    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (processorRef.parameters, "sync", syncToggle));
    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (processorRef.parameters, "scene", sceneToggle));
    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (processorRef.parameters, "split", splitToggle));

    syncToggle.setTooltip ("Queue recording and play actions to the next boundary of the first loop. "
                           "First recording is immediate. Tap twice to cancel an armed action.");
    sceneToggle.setTooltip ("Play becomes Take: crossfade from all other loops to the selected loop. "
                            "Turn off to layer loops.");
    splitToggle.setTooltip ("Remove a lane from the main mix only when its separate output is enabled by the host. "
                            "Disabled outputs safely fall back to the main mix.");

    addAndMakeVisible (sessionButton);
    sessionButton.onClick = [this] { sessionMenu(); };

    setSize (width, height);

    bind ((int) processorRef.selectedValue->load());

    timerCallback();
    startTimerHz (refreshHz);
}

TorvelEditor::~TorvelEditor()
{
    stopTimer();

    for (auto* attachments : { &laneAttachments, &globalAttachments })
        while (! attachments->empty())
            attachments->pop_back();

    while (! toggleAttachments.empty())
        toggleAttachments.pop_back();

    setLookAndFeel (nullptr);
}

//==============================================================================
void TorvelEditor::resized()
{
    sessionButton.setBounds (875, 27, 137, 32);
    syncToggle.setBounds (28, 78, 160, 25);
    sceneToggle.setBounds (203, 78, 160, 25);
    splitToggle.setBounds (378, 78, 180, 25);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        cards[(size_t) lane]->setBounds (28 + cardPitch * lane, 124, 154, 160);

    for (int i = 0; i < numKnobControls; ++i)
    {
        knobSliders[(size_t) i].setBounds (53 + knobPitch * i, 388, 135, 119);
        knobLabels[(size_t) i].setBounds (53 + knobPitch * i, 510, 135, 23);
    }

    drySlider.setBounds (115, 551, 190, 26);
    panSlider.setBounds (436, 551, 190, 26);
    outputSlider.setBounds (796, 551, 210, 26);

    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
        pedals[(size_t) i].setBounds (28 + pedalPitch * i, 609, 188, 116);
}

void TorvelEditor::bind (int lane)
{
    boundLane = clampLane (lane);

    while (! laneAttachments.empty())
        laneAttachments.pop_back();

    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;

    for (int i = 0; i < numKnobControls; ++i)
        laneAttachments.push_back (std::make_unique<SliderAttachment> (processorRef.parameters,
                                                                       TorvelProcessor::laneID (boundLane, knobStems[(size_t) i]),
                                                                       knobSliders[(size_t) i]));

    laneAttachments.push_back (std::make_unique<SliderAttachment> (processorRef.parameters,
                                                                   TorvelProcessor::laneID (boundLane, "pan"),
                                                                   panSlider));
}

//==============================================================================
int TorvelEditor::selectedLane() const
{
    return clampLane ((int) processorRef.selectedValue->load());
}

void TorvelEditor::timerCallback()
{
    const auto lane = selectedLane();

    if (lane != boundLane)
        bind (lane);

    const auto& status = processorRef.engine.status[(size_t) lane];
    const auto state = status.state.load();
    const auto length = status.length.load();
    const auto playing = status.playing.load();
    const auto scene = processorRef.sceneValue->load() > 0.5f;

    auto& next = pedals[(size_t) Action::next];
    next.setButtonText ("NEXT LOOP");
    next.hint = "FOCUS " + juce::String (lane + 1) + "  >  " + juce::String ((lane + 1) % LoopEngine::numLanes + 1);

    auto& record = pedals[(size_t) Action::record];

    if (state == LaneState::recording)
    {
        record.setButtonText ("FINISH LOOP");
        record.hint = "TAP TO CLOSE THE PHRASE";
    }
    else if (state == LaneState::overdubbing)
    {
        record.setButtonText ("END OVERDUB");
        record.hint = "LAYERING INTO THIS LOOP";
    }
    else
    {
        record.setButtonText (length > 0 ? "OVERDUB" : "RECORD");
        record.hint = "DRY GUITAR INTO THIS LANE";
    }

    record.lit = state == LaneState::recording || state == LaneState::overdubbing;

    auto& play = pedals[(size_t) Action::play];
    play.setButtonText (scene ? "TAKE" : (playing ? "MUTE" : "PLAY"));
    play.hint = scene ? "CROSSFADE TO THIS LOOP" : "KEEP PHASE WHILE MUTED";
    play.lit = playing;

    auto& clone = pedals[(size_t) Action::clone];
    clone.setButtonText ("CLONE");
    clone.hint = "OWN AUDIO / OWN EFFECTS";

    const auto mode = (int) processorRef.laneValues[(size_t) lane][modeParameter]->load();
    auto& morph = pedals[(size_t) Action::morph];
    morph.setButtonText ("MORPH");
    morph.hint = "NEXT: " + juce::String (TorvelTexts::modes[(size_t) ((clampMode (mode) + 1) % (int) TorvelTexts::modes.size())]);
    morph.lit = mode > 0;

    const auto slot = processorRef.learnSlot.load();

    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
    {
        auto& pedal = pedals[(size_t) i];
        const auto binding = (int) processorRef.midiValues[(size_t) i]->load();
        pedal.learning = slot == i + 1;

        if (pedal.learning)
            pedal.midiText = "LISTENING...";
        else if (binding >= firstNoteCode)
            pedal.midiText = "MIDI NOTE " + juce::String (binding - firstNoteCode);
        else if (binding >= 0)
            pedal.midiText = "MIDI CC " + juce::String (binding);
        else
            pedal.midiText = "RIGHT CLICK: MIDI LEARN";

        pedal.repaint();
    }

    for (auto& card : cards)
        card->repaint();

    repaint();
}

//==============================================================================
juce::String TorvelEditor::laneTitle() const
{
    const auto lane = selectedLane();
    const auto mode = (int) processorRef.laneValues[(size_t) lane][modeParameter]->load();
    return "LOOP " + twoDigits (lane + 1) + "   /   " + TorvelTexts::modes[(size_t) clampMode (mode)];
}

juce::String TorvelEditor::laneOrigin() const
{
    const auto source = processorRef.engine.status[(size_t) selectedLane()].cloneOf.load();
    return source < 0 ? juce::String ("ORIGINAL RECORDING") : "INDEPENDENT CLONE OF LOOP " + juce::String (source + 1);
}

juce::String TorvelEditor::statusLine() const
{
    if (processorRef.restoring.load())
        return "RESTORING LOOP AUDIO...";

    return TorvelTexts::notices[(size_t) juce::jlimit (0, (int) TorvelTexts::notices.size() - 1, (int) processorRef.engine.notice.load())];
}

void TorvelEditor::paint (juce::Graphics& g)
{
    const auto left = juce::Justification::centredLeft;
    const auto right = juce::Justification::centredRight;

    g.fillAll (bg);

    drawLabel (g, "TORVEL", titleFont, ink, { 28, 22, 220, 37 }, left);
    drawLabel (g, "ONE PHRASE. MANY LIVES.", smallFont, dim, { 218, 31, 280, 22 }, left);
    drawLabel (g, "VORN AUDIO  /  002", smallFont, dim, { 639, 31, 210, 22 }, right);

    g.setColour (ruleColour);
    g.drawHorizontalLine (69, 28.0f, 1012.0f);
    g.drawHorizontalLine (594, 28.0f, 1012.0f);

    drawLabel (g, "TORVEL", watermarkFont, accent.withAlpha (watermarkAlpha),
               { 35, 306, 970, 151 }, juce::Justification::centred);
    drawLabel (g, laneTitle(), laneFont, accent, { 35, 309, 650, 28 }, left);
    drawLabel (g, laneOrigin(), smallFont, dim, { 35, 338, 650, 22 }, left);

    drawLabel (g, "LIVE GUITAR", smallFont, dim, { 28, 551, 88, 26 }, left);
    drawLabel (g, "LOOP PAN", smallFont, dim, { 354, 551, 80, 26 }, left);
    drawLabel (g, "MASTER dB", smallFont, dim, { 706, 551, 90, 26 }, left);

    drawLabel (g, statusLine(), smallFont, processorRef.engine.notice.load() == Notice::working ? warm : dim,
               { 28, 735, 830, 22 }, left);
    drawLabel (g, "0.1.0 / 6 x 30 SEC", smallFont, dim, { 855, 735, 157, 22 }, right);
    drawLabel (g, "RIGHT-CLICK A PEDAL TO MIDI LEARN", smallFont, dim, { 635, 80, 377, 22 }, right);
}

//==============================================================================
void TorvelEditor::alert (juce::String message)
{
    lastAlert = message;

    if (canShowBoxes())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "TORVEL", message, {}, nullptr, nullptr);
}

//==============================================================================
void TorvelEditor::midiMenu (int pedal)
{
    jassert (pedal >= 0 && pedal < TorvelProcessor::numPedals);

    juce::PopupMenu menu;
    menu.addItem (1, "Learn MIDI for this pedal");
    menu.addItem (2, "Clear MIDI assignment");
    menu.setLookAndFeel (&look);   // a menu window does not inherit its target's look

    juce::Component::SafePointer<TorvelEditor> editor (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&pedals[(size_t) pedal]),
                        [editor, pedal] (int result) { midiMenuChosen (editor, pedal, result); });
}

void TorvelEditor::cardMenu (int lane)
{
    jassert (lane >= 0 && lane < LoopEngine::numLanes);

    juce::PopupMenu menu;
    menu.addItem (1, "Select this loop");
    menu.addItem (2, "Export dry loop WAV...");
    menu.addSeparator();
    menu.addItem (3, "Clear this lane...");
    menu.setLookAndFeel (&look);

    juce::Component::SafePointer<TorvelEditor> editor (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (cards[(size_t) lane].get()),
                        [editor, lane] (int result) { cardMenuChosen (editor, lane, result); });
}

void TorvelEditor::sessionMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Save loop bank...");
    menu.addItem (2, "Load loop bank...");
    menu.addItem (3, "Export selected dry loop WAV...");
    menu.addSeparator();
    menu.addItem (4, "Mute all loops");
    menu.setLookAndFeel (&look);

    juce::Component::SafePointer<TorvelEditor> editor (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&sessionButton),
                        [editor] (int result) { sessionMenuChosen (editor, result); });
}

void TorvelEditor::confirmClear (int lane)
{
    if (! canShowBoxes())
        return;

    juce::Component::SafePointer<TorvelEditor> editor (this);
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon,
                                        "Clear loop " + juce::String (lane + 1) + "?",
                                        "This clears only this lane. Independent clones keep their audio.",
                                        "Clear loop",
                                        "Keep loop",
                                        this,
                                        juce::ModalCallbackFunction::create ([editor, lane] (int result)
                                        {
                                            clearConfirmed (editor, lane, result);
                                        }));
}

void TorvelEditor::midiMenuChosen (juce::Component::SafePointer<TorvelEditor> editor, int pedal, int result)
{
    if (editor == nullptr)
        return;

    auto& owner = editor->processorRef;

    if (result == 1)
    {
        const auto slot = pedal + 1;
        owner.learnSlot.store (owner.learnSlot.load() == slot ? 0 : slot);
    }
    else if (result == 2)
    {
        owner.learnSlot.store (0);
        owner.set ("midi" + juce::String (pedal), -1.0f);
    }
}

void TorvelEditor::cardMenuChosen (juce::Component::SafePointer<TorvelEditor> editor, int lane, int result)
{
    if (editor == nullptr)
        return;

    if (result == 1)
        editor->processorRef.enqueue (Command::select (lane));
    else if (result == 2)
        editor->exportClip (lane);
    else if (result == 3)
        editor->confirmClear (lane);
}

void TorvelEditor::sessionMenuChosen (juce::Component::SafePointer<TorvelEditor> editor, int result)
{
    if (editor == nullptr)
        return;

    if (result == 1)
        editor->saveBank();
    else if (result == 2)
        editor->loadBank();
    else if (result == 3)
        editor->exportClip ((int) editor->processorRef.selectedValue->load());
    else if (result == 4)
        editor->processorRef.enqueue (Command::muteAll());
}

void TorvelEditor::clearConfirmed (juce::Component::SafePointer<TorvelEditor> editor, int lane, int result)
{
    if (editor == nullptr || result == 0)
        return;

    editor->processorRef.enqueue (Command::clear (lane));
}

//==============================================================================
void TorvelEditor::saveBank()
{
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    chooser = std::make_unique<juce::FileChooser> ("Save loop bank", documents.getChildFile ("My loop bank.torvel"),
                                                   "*.torvel", true, false, nullptr);

    juce::Component::SafePointer<TorvelEditor> editor (this);
    chooser->launchAsync (saveFlags, [editor] (const juce::FileChooser& fc) { saveBankChosen (editor, fc.getResult()); });
}

void TorvelEditor::loadBank()
{
    chooser = std::make_unique<juce::FileChooser> ("Load loop bank", juce::File(), "*.torvel", true, false, nullptr);

    juce::Component::SafePointer<TorvelEditor> editor (this);
    chooser->launchAsync (openFlags, [editor] (const juce::FileChooser& fc) { loadBankChosen (editor, fc.getResult()); });
}

void TorvelEditor::exportClip (int lane)
{
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    chooser = std::make_unique<juce::FileChooser> ("Export dry loop WAV",
                                                   documents.getChildFile ("TORVEL-" + juce::String (lane + 1) + ".wav"),
                                                   "*.wav", true, false, nullptr);

    juce::Component::SafePointer<TorvelEditor> editor (this);
    chooser->launchAsync (saveFlags, [editor, lane] (const juce::FileChooser& fc) { exportClipChosen (editor, lane, fc.getResult()); });
}

void TorvelEditor::saveBankChosen (juce::Component::SafePointer<TorvelEditor> editor, const juce::File& file)
{
    if (editor == nullptr || file == juce::File())
        return;

    const auto saved = editor->processorRef.saveState (file.withFileExtension ("torvel"));

    if (saved.failed())
        editor->alert ("The loop bank was not saved: " + saved.getErrorMessage() + ". Any bank already in that file is unchanged.");
}

void TorvelEditor::loadBankChosen (juce::Component::SafePointer<TorvelEditor> editor, const juce::File& file)
{
    if (editor == nullptr || file == juce::File())
        return;

    juce::MemoryBlock data;

    if (file.getSize() > TorvelProcessor::maxStateBytes || ! file.loadFileAsData (data))
    {
        editor->alert ("This bank could not be read.");
        return;
    }

    auto& owner = editor->processorRef;
    const auto rejectedBefore = owner.rejectedStates.load();
    owner.setStateInformation (data.getData(), (int) data.getSize());

    if (owner.rejectedStates.load() != rejectedBefore)
        editor->alert ("This is not a valid TORVEL bank. Your current loops were kept.");
}

void TorvelEditor::exportClipChosen (juce::Component::SafePointer<TorvelEditor> editor, int lane, const juce::File& file)
{
    if (editor == nullptr || file == juce::File())
        return;

    const auto exported = editor->processorRef.exportLane (file.withFileExtension ("wav"), lane);

    if (exported.failed())
        editor->alert ("The WAV was not written: " + exported.getErrorMessage() + ".");
}
