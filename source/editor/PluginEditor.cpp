#include "PluginEditor.h"

#include <algorithm>

#include "EditorMenus.h"
#include "Texts.h"

//==============================================================================
TorvelEditor::TorvelEditor (TorvelProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    // The cards and pedals are opaque, so nothing behind them is painted. The editor
    // itself is not marked opaque: in the standalone window that left the Escape key of
    // the "session not saved" box without effect in about one try of three, for reasons
    // not found; behind the editor's own lines the window only fills that small area.
    setLookAndFeel (&look);

    addCards();
    addPedals();
    addKnobs();
    addFaders();
    addToggles();

    addAndMakeVisible (sessionButton);
    sessionButton.onClick = [this] { EditorMenus::showSessionMenu (*this); };
    sessionButton.setTooltip (TorvelTexts::sessionTooltip);

    // The window takes the keys that play the pedals (keyPressed); its buttons leave
    // Return and the space bar to it, and a click on them hands it the focus.
    setWantsKeyboardFocus (true);

    for (juce::Component* button : { (juce::Component*) &sessionButton, (juce::Component*) &syncToggle,
                                     (juce::Component*) &sceneToggle, (juce::Component*) &splitToggle })
        button->setWantsKeyboardFocus (false);

    setSize (width, height);

    bind (processorRef.getSelectedLane());

    timerCallback();
}

TorvelEditor::~TorvelEditor()
{
    // The look is a member: the window must let go of it before it is destroyed.
    setLookAndFeel (nullptr);
}

void TorvelEditor::addCards()
{
    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        auto& card = cards[(size_t) lane];
        card = std::make_unique<LoopCard> (processorRef, lane, cardCanvas);
        addAndMakeVisible (*card);
        card->onPopupMenu = [this] (int chosen) { EditorMenus::showCardMenu (*this, chosen); };
        card->onSelect = [this] { refreshSoon(); };
        card->setTooltip (TorvelTexts::cardTooltip (lane));
    }
}

void TorvelEditor::addPedals()
{
    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
    {
        auto& pedal = pedals[(size_t) i];
        pedal.setIndex (i);
        addAndMakeVisible (pedal);
        pedal.onClick = [this, i] { pressPedal (i); };
        pedal.onPopupMenu = [this, i] { EditorMenus::showMidiMenu (*this, i); };
        pedal.setTooltip (TorvelTexts::pedalKeyTooltip (i));

        // A focused pedal would take Return and the space bar as a click of its own.
        pedal.setWantsKeyboardFocus (false);
    }
}

void TorvelEditor::pressPedal (int pedal)
{
    processorRef.enqueue (Command::pedal ((Action) pedal));
    refreshSoon();
}

int TorvelEditor::pedalForKey (const juce::KeyPress& key) noexcept
{
    if (key.getModifiers().isAnyModifierKeyDown())
        return -1;

    const auto code = key.getKeyCode();

    if (code == juce::KeyPress::spaceKey)
        return (int) Action::record;

    if (code >= '1' && code < '1' + TorvelProcessor::numPedals)
        return code - '1';

    return -1;
}

bool TorvelEditor::keyPressed (const juce::KeyPress& key)
{
    const auto pedal = pedalForKey (key);

    if (pedal < 0)
        return false;

    // A held key repeats its press; only the first one counts.
    if (! heldKeys.contains (key.getKeyCode()))
    {
        heldKeys.add (key.getKeyCode());
        pressPedal (pedal);
    }

    return true;
}

bool TorvelEditor::keyStateChanged (bool)
{
    heldKeys.removeIf ([] (int code) { return ! juce::KeyPress::isKeyCurrentlyDown (code); });
    return false;
}

void TorvelEditor::addKnobs()
{
    for (int i = 0; i < numKnobControls; ++i)
    {
        auto& knob = knobSliders[(size_t) i];
        addAndMakeVisible (knob);
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, EditorLayout::knobTextBoxWidth, EditorLayout::knobTextBoxHeight);
        knob.setTooltip (TorvelTexts::knobTooltips[(size_t) i]);

        auto& label = knobLabels[(size_t) i];
        addAndMakeVisible (label);
        label.setText (TorvelTexts::knobCaptions[(size_t) i], juce::dontSendNotification);
        label.setFont (torvelFont (11.0f));
        label.setColour (juce::Label::textColourId, TorvelColours::dim);
        label.setJustificationType (juce::Justification::centred);
    }
}

void TorvelEditor::addFaders()
{
    for (auto* slider : { &drySlider, &panSlider, &outputSlider })
    {
        addAndMakeVisible (*slider);
        slider->setSliderStyle (juce::Slider::LinearHorizontal);
        slider->setTextBoxStyle (juce::Slider::TextBoxRight, false, EditorLayout::faderTextBoxWidth, EditorLayout::faderTextBoxHeight);
    }

    // The pan slider follows the bound lane; see bind().
    auto& parameters = processorRef.getValueTree();
    globalAttachments.push_back (std::make_unique<SliderAttachment> (parameters, "dry", drySlider));
    globalAttachments.push_back (std::make_unique<SliderAttachment> (parameters, "output", outputSlider));
}

void TorvelEditor::addToggles()
{
    for (auto* toggle : { &syncToggle, &sceneToggle, &splitToggle })
        addAndMakeVisible (*toggle);

    auto& parameters = processorRef.getValueTree();
    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (parameters, "sync", syncToggle));
    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (parameters, "scene", sceneToggle));
    toggleAttachments.push_back (std::make_unique<ButtonAttachment> (parameters, "split", splitToggle));

    syncToggle.setTooltip (TorvelTexts::syncTooltip);
    sceneToggle.setTooltip (TorvelTexts::sceneTooltip);
    splitToggle.setTooltip (TorvelTexts::splitTooltip);
}

//==============================================================================
void TorvelEditor::resized()
{
    backdropCanvas.setSize ({ getWidth(), getHeight() });
    cardCanvas.setSize ({ getWidth(), getHeight() });

    sessionButton.setBounds (EditorLayout::sessionButton());
    syncToggle.setBounds (EditorLayout::syncToggle());
    sceneToggle.setBounds (EditorLayout::sceneToggle());
    splitToggle.setBounds (EditorLayout::splitToggle());

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        cards[(size_t) lane]->setBounds (EditorLayout::card (lane));

    for (int i = 0; i < numKnobControls; ++i)
    {
        knobSliders[(size_t) i].setBounds (EditorLayout::knob (i));
        knobLabels[(size_t) i].setBounds (EditorLayout::knobLabel (i));
    }

    drySlider.setBounds (EditorLayout::drySlider());
    panSlider.setBounds (EditorLayout::panSlider());
    outputSlider.setBounds (EditorLayout::outputSlider());

    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
        pedals[(size_t) i].setBounds (EditorLayout::pedal (i));
}

void TorvelEditor::bind (int lane)
{
    boundLane = juce::jlimit (0, LoopEngine::numLanes - 1, lane);

    // The old attachments go first: a new one sets its slider, which an old one
    // would pass on to the lane bound before.
    laneAttachments.clear();

    auto& parameters = processorRef.getValueTree();

    // The six knobs are the first six of a lane's parameters.
    for (int i = 0; i < numKnobControls; ++i)
        laneAttachments.push_back (std::make_unique<SliderAttachment> (parameters,
                                                                       TorvelProcessor::laneID (boundLane, TorvelProcessor::laneStems[(size_t) i]),
                                                                       knobSliders[(size_t) i]));

    laneAttachments.push_back (std::make_unique<SliderAttachment> (parameters,
                                                                   TorvelProcessor::laneID (boundLane, "pan"),
                                                                   panSlider));
}

//==============================================================================
void TorvelEditor::alert (juce::String message)
{
    lastAlert = message;

    if (EditorMenus::canShowBoxes())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, TorvelTexts::productName, message, {}, nullptr, nullptr);
}

void TorvelEditor::launchFileChooser (std::unique_ptr<juce::FileChooser> newChooser, int browserFlags,
                                      std::function<void (const juce::FileChooser&)> chosen)
{
    chooser = std::move (newChooser);
    chooser->launchAsync (browserFlags, std::move (chosen));
}

//==============================================================================
void TorvelEditor::timerCallback()
{
    const auto lane = followSelection();

    refreshPedalCaptions (lane);
    refreshMidiLines();
    refreshCards();
    refreshLines();
    followMovement();
}

void TorvelEditor::followMovement()
{
    const auto moving = processorRef.isRestoring()
                     || std::any_of (cards.begin(), cards.end(), [] (const auto& card) { return card->isMoving(); });
    const auto hz = moving ? movingRefreshHz : idleRefreshHz;

    // Restarting a timer restarts its count, so only a change of rate restarts it.
    if (! isTimerRunning() || getTimerInterval() != 1000 / hz)
        startTimerHz (hz);
}

// A click's command reaches the engine within a block; show its outcome at the fast rate.
void TorvelEditor::refreshSoon()
{
    if (getTimerInterval() != 1000 / movingRefreshHz)
        startTimerHz (movingRefreshHz);
}

int TorvelEditor::followSelection()
{
    const auto lane = selectedLane();

    if (lane != boundLane)
        bind (lane);

    return lane;
}

void TorvelEditor::refreshPedalCaptions (int lane)
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto state = status.state.load();
    const auto length = status.length.load();
    const auto playing = status.playing.load();
    const auto scene = processorRef.isSceneOn();

    showNextPedal (lane);
    showRecordPedal (state, length);
    showPlayPedal (scene, playing);
    showClonePedal();
    showMorphPedal (processorRef.getLaneMode (lane));
}

void TorvelEditor::showNextPedal (int lane)
{
    auto& next = pedal (Action::next);
    next.setButtonText (TorvelTexts::nextLoop);
    next.setHint (TorvelTexts::focusHint (lane));
}

void TorvelEditor::showRecordPedal (LaneState state, int length)
{
    auto& record = pedal (Action::record);

    if (state == LaneState::recording)
    {
        record.setButtonText (TorvelTexts::finishLoop);
        record.setHint (TorvelTexts::finishHint);
    }
    else if (state == LaneState::overdubbing)
    {
        record.setButtonText (TorvelTexts::endOverdub);
        record.setHint (TorvelTexts::overdubHint);
    }
    else
    {
        record.setButtonText (length > 0 ? TorvelTexts::overdub : TorvelTexts::record);
        record.setHint (TorvelTexts::recordHint);
    }

    record.setLit (state == LaneState::recording || state == LaneState::overdubbing);
}

void TorvelEditor::showPlayPedal (bool scene, bool playing)
{
    auto& play = pedal (Action::play);
    play.setButtonText (scene ? TorvelTexts::take : (playing ? TorvelTexts::mute : TorvelTexts::play));
    play.setHint (scene ? TorvelTexts::takeHint : TorvelTexts::playHint);
    play.setLit (playing);
}

void TorvelEditor::showClonePedal()
{
    auto& clone = pedal (Action::clone);
    clone.setButtonText (TorvelTexts::clone);
    clone.setHint (TorvelTexts::cloneHint);
}

void TorvelEditor::showMorphPedal (MorphMode mode)
{
    auto& morph = pedal (Action::morph);
    morph.setButtonText (TorvelTexts::morph);
    morph.setHint (TorvelTexts::morphHint (mode));
    morph.setLit (mode != MorphMode::original);
}

void TorvelEditor::refreshMidiLines()
{
    const auto slot = processorRef.getLearnSlot();

    for (int i = 0; i < TorvelProcessor::numPedals; ++i)
    {
        auto& p = pedals[(size_t) i];
        p.setLearning (slot == i + 1);
        p.setMidiText (p.isLearning() ? juce::String (TorvelTexts::listening)
                                      : TorvelTexts::midiBinding (processorRef.getMidiBinding (i)));
    }
}

void TorvelEditor::refreshCards()
{
    for (auto& card : cards)
        card->refresh();
}

void TorvelEditor::refreshLines()
{
    namespace Layout = EditorLayout;

    Lines next;
    next.title = laneTitle();
    next.origin = laneOrigin();
    next.status = statusLine();
    next.working = processorRef.getEngine().getNotice() == Notice::working;
    next.learn = LearnGuide::lineFor (processorRef.getLearnSlot(), AppServices::get());

    if (next.title != shownLines.title)
        repaintArea (Layout::laneTitle());

    if (next.origin != shownLines.origin)
        repaintArea (Layout::laneOrigin());

    if (next.status != shownLines.status || next.working != shownLines.working)
        repaintArea (Layout::statusLine());

    if (next.learn != shownLines.learn)
        repaintArea (Layout::learnHint());

    shownLines = std::move (next);
}

void TorvelEditor::repaintArea (juce::Rectangle<int> area)
{
    repaint (area);
}

//==============================================================================
int TorvelEditor::selectedLane() const
{
    return processorRef.getSelectedLane();
}

juce::String TorvelEditor::laneTitle() const
{
    const auto lane = selectedLane();
    return TorvelTexts::laneTitle (lane, processorRef.getLaneMode (lane));
}

juce::String TorvelEditor::laneOrigin() const
{
    return TorvelTexts::laneOrigin (processorRef.getEngine().getStatus (selectedLane()).cloneOf.load());
}

juce::String TorvelEditor::statusLine() const
{
    if (processorRef.isRestoring())
        return TorvelTexts::restoring;

    return TorvelTexts::noticeText (processorRef.getEngine().getNotice());
}

// What never changes while the window keeps its size: drawn once into the backdrop.
void TorvelEditor::drawBackdrop (juce::Graphics& g) const
{
    using namespace TorvelColours;
    namespace Layout = EditorLayout;

    const auto left = juce::Justification::centredLeft;
    const auto right = juce::Justification::centredRight;
    const auto draw = [&g] (const juce::String& text, const juce::Font& font, juce::Colour colour,
                            juce::Rectangle<int> area, juce::Justification justification)
    {
        TorvelLook::drawTextLine (g, text, font, colour, area, justification);
    };

    g.fillAll (bg);

    draw (TorvelTexts::productName, titleFont, ink, Layout::title(), left);
    draw (TorvelTexts::tagline, smallFont, dim, Layout::tagline(), left);
    draw (TorvelTexts::maker, smallFont, dim, Layout::maker(), right);

    g.setColour (ruleColour);
    g.drawHorizontalLine (Layout::headerRule, Layout::ruleLeft, Layout::ruleRight);
    g.drawHorizontalLine (Layout::pedalRule, Layout::ruleLeft, Layout::ruleRight);

    draw (TorvelTexts::productName, watermarkFont, accent.withAlpha (watermarkAlpha), Layout::watermark(), juce::Justification::centred);

    draw (TorvelTexts::dryLabel, smallFont, dim, Layout::dryLabel(), left);
    draw (TorvelTexts::panLabel, smallFont, dim, Layout::panLabel(), left);
    draw (TorvelTexts::outputLabel, smallFont, dim, Layout::outputLabel(), left);

    draw (TorvelTexts::version, smallFont, dim, Layout::version(), right);
}

void TorvelEditor::paint (juce::Graphics& g)
{
    using namespace TorvelColours;
    namespace Layout = EditorLayout;

    backdrop.paint (g, getLocalBounds(), [this] (juce::Graphics& layer) { drawBackdrop (layer); });

    // The changing lines lie over the backdrop only (the lane's lines over the watermark),
    // and are laid out only where the repaint needs them.
    const auto draw = [&g] (const juce::String& text, const juce::Font& font, juce::Colour colour, juce::Rectangle<int> area,
                            juce::Justification justification = juce::Justification::centredLeft)
    {
        if (g.clipRegionIntersects (area))
            TorvelLook::drawTextLine (g, text, font, colour, area, justification);
    };

    draw (shownLines.title, laneFont, accent, Layout::laneTitle());
    draw (shownLines.origin, smallFont, dim, Layout::laneOrigin());
    draw (shownLines.status, smallFont, shownLines.working ? warm : dim, Layout::statusLine());
    draw (shownLines.learn.text, smallFont, shownLines.learn.warning ? warm : dim, Layout::learnHint(),
          juce::Justification::centredRight);
}
