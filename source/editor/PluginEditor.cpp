#include "PluginEditor.h"

#include <algorithm>
#include <cmath>

#include "EditorMenus.h"
#include "Texts.h"

//==============================================================================
TorvelEditor::TorvelEditor (TorvelProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p)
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
    addMeters();

    addAndMakeVisible (layerControls);
    layerControls.sendLookAndFeelChange();  // its fader's text box takes the window's colours
    layerControls.onPress = [this] (int pedal)
    { pressPedal (pedal); };
    layerControls.onPopupMenu = [this] (int pedal)
    { EditorMenus::showMidiMenu (*this, pedal); };

    addAndMakeVisible (sessionButton);
    sessionButton.onClick = [this]
    { EditorMenus::showSessionMenu (*this); };
    sessionButton.setTooltip (TorvelTexts::sessionTooltip);

    // The window takes the keys that play the pedals (keyPressed); its buttons leave
    // Return and the space bar to it, and a click on them hands it the focus.
    setWantsKeyboardFocus (true);

    for (juce::Component* button : { (juce::Component*) &sessionButton, (juce::Component*) &syncToggle,
                                     (juce::Component*) &sceneToggle, (juce::Component*) &splitToggle })
        button->setWantsKeyboardFocus (false);

    // The window scales as a whole: hosts and the app's window follow its corner and limits.
    setZoom (processorRef.getEditorZoom());
    setResizable (true, true);
    getConstrainer()->setFixedAspectRatio (EditorZoom::aspectRatio);
    const auto smallest = EditorZoom::smallestSize(), largest = EditorZoom::largestSize();
    setResizeLimits (smallest.x, smallest.y, largest.x, largest.y);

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
        card->onPopupMenu = [this] (int chosen)
        { EditorMenus::showCardMenu (*this, chosen); };
        card->onSelect = [this]
        { refreshSoon(); };
        card->onFileDropped = [this] (int chosen, const juce::File& file)
        { EditorMenus::loadAudioChosen (this, chosen, file); };
        card->setTooltip (TorvelTexts::cardTooltip (lane));
    }
}

void TorvelEditor::addPedals()
{
    for (int i = 0; i < numActions; ++i)
    {
        auto& pedal = pedals[(size_t) i];
        pedal.setIndex (i);
        addAndMakeVisible (pedal);
        pedal.onClick = [this, i]
        { pressPedal (i); };
        pedal.onPopupMenu = [this, i]
        { EditorMenus::showMidiMenu (*this, i); };
        pedal.setTooltip (TorvelTexts::pedalKeyTooltip (i));

        // A focused pedal would take Return and the space bar as a click of its own.
        pedal.setWantsKeyboardFocus (false);
    }
}

void TorvelEditor::pressPedal (int pedal)
{
    processorRef.enqueue (Command::pedalAt (pedal));
    refreshSoon();
}

juce::Component& TorvelEditor::getPedalControl (int pedal)
{
    if (pedal == Parameters::undoPedal)
        return layerControls.getUndoButton();

    if (pedal == Parameters::redoPedal)
        return layerControls.getRedoButton();

    return getPedal (pedal);
}

int TorvelEditor::pedalForKey (const juce::KeyPress& key) noexcept
{
    const auto code = key.getKeyCode();
    const auto mods = key.getModifiers().withoutMouseButtons();

    // Ctrl+Z and Ctrl+Shift+Z (Cmd on a Mac) are the one modified pair taken.
    if (mods.isAnyModifierKeyDown())
    {
        if (juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) code) != 'Z')
            return -1;

        if (mods == juce::ModifierKeys (juce::ModifierKeys::commandModifier))
            return Parameters::undoPedal;

        if (mods == juce::ModifierKeys (juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier))
            return Parameters::redoPedal;

        return -1;
    }

    if (code == '1' + Parameters::undoPedal)
        return Parameters::undoPedal;

    if (code == '1' + Parameters::redoPedal)
        return Parameters::redoPedal;

    if (code == juce::KeyPress::spaceKey)
        return (int) Action::record;

    if (code >= '1' && code < '1' + numActions)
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
    heldKeys.removeIf ([] (int code)
                       { return ! juce::KeyPress::isKeyCurrentlyDown (code); });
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

    // Over the sync toggle, so after it.
    addChildComponent (syncSource);
}

void TorvelEditor::addMeters()
{
    addAndMakeVisible (inputMeter);
    addAndMakeVisible (outputMeter);
}

//==============================================================================
void TorvelEditor::setZoom (float zoom)
{
    const auto size = EditorZoom::sizeFor (zoom);
    setSize (size.x, size.y);
}

void TorvelEditor::resized()
{
    processorRef.setEditorZoom (getZoom());

    // The canvases hold the layout at the pixel scale it is drawn at, zoom included.
    backdropCanvas.setSize ({ width, height });
    cardCanvas.setSize ({ width, height });

    sessionButton.setBounds (EditorLayout::sessionButton());
    syncToggle.setBounds (EditorLayout::syncToggle());
    sceneToggle.setBounds (EditorLayout::sceneToggle());
    splitToggle.setBounds (EditorLayout::splitToggle());
    syncSource.setBounds (EditorLayout::syncSource());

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
    inputMeter.setBounds (EditorLayout::inputMeter());
    outputMeter.setBounds (EditorLayout::outputMeter());
    layerControls.setBounds (EditorLayout::layerControls());

    for (int i = 0; i < numActions; ++i)
        pedals[(size_t) i].setBounds (EditorLayout::pedal (i));

    scaleChildren();
}

void TorvelEditor::childrenChanged()
{
    scaleChildren();
}

// Every child but JUCE's resizer corner and the tooltip window, which are placed in the
// window's own pixels, is drawn and clicked through the zoom.
void TorvelEditor::scaleChildren()
{
    if (getWidth() <= 0)
        return;

    const auto zoom = juce::AffineTransform::scale (getZoom());

    for (auto* child : getChildren())
        if (child != resizableCorner.get() && child != &tooltips)
            child->setTransform (zoom);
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
                                                                       Parameters::laneID (boundLane, Parameters::laneParameters[(size_t) i].stem),
                                                                       knobSliders[(size_t) i]));

    laneAttachments.push_back (std::make_unique<SliderAttachment> (parameters,
                                                                   Parameters::laneID (boundLane, "pan"),
                                                                   panSlider));
    layerControls.bind (boundLane);
}

//==============================================================================
void TorvelEditor::alert (const juce::String& message)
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

    followNotices (lane);
    refreshPedalCaptions (lane);
    refreshMidiLines();
    layerControls.refresh (lane);
    syncSource.refresh();
    refreshCards();
    refreshLines();
    refreshMeters();
    followMovement();
}

void TorvelEditor::followMovement()
{
    const auto moving = processorRef.isRestoring() || inputMeter.isActive() || outputMeter.isActive() || std::any_of (cards.begin(), cards.end(), [] (const auto& card)
                                                                                                                      { return card->isMoving(); });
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

/** What the record, play and clone pedals would do on the selected lane now. */
struct TorvelEditor::PedalFacts
{
    LaneActivity state = LaneActivity::idle;
    LaneOp armed = LaneOp::none;
    int length = 0;
    bool playing = false;
    bool scene = false;
    bool copying = false;  // the lane receives a clone
    bool copied = false;   // the lane is the source of a running clone
    bool cloneRunning = false;
};

TorvelEditor::PedalFacts TorvelEditor::pedalFacts (int lane) const
{
    const auto& engine = processorRef.getEngine();
    const auto& status = engine.getStatus (lane);

    PedalFacts facts;
    facts.state = status.state.load();
    facts.armed = status.armed.load();
    facts.length = status.length.load();
    facts.playing = status.playing.load();
    facts.scene = processorRef.isSceneOn();
    facts.copying = facts.state == LaneActivity::copying;

    for (int other = 0; other < LoopEngine::numLanes; ++other)
    {
        const auto& s = engine.getStatus (other);

        if (s.state.load() == LaneActivity::copying)
        {
            facts.cloneRunning = true;
            facts.copied = facts.copied || s.cloneOf.load() == lane;
        }
    }

    return facts;
}

void TorvelEditor::refreshPedalCaptions (int lane)
{
    const auto facts = pedalFacts (lane);

    showNextPedal (lane);
    showRecordPedal (facts);
    showPlayPedal (facts);
    showClonePedal (facts);
    showMorphPedal (processorRef.getLaneMode (lane));
}

void TorvelEditor::showNextPedal (int lane)
{
    auto& next = pedal (Action::next);
    next.setButtonText (TorvelTexts::nextLoop);
    next.setHint (TorvelTexts::focusHint (lane));
}

// The engine refuses Record on both lanes of a running clone, and a second tap on an
// armed lane only cancels what waits (LoopEngine::resolve and request).
void TorvelEditor::showRecordPedal (const PedalFacts& f)
{
    auto& record = pedal (Action::record);
    const auto refused = f.copying || f.copied;
    const auto busy = f.state == LaneActivity::recording || f.state == LaneActivity::overdubbing;

    if (refused)
    {
        record.setButtonText (f.length > 0 ? TorvelTexts::overdub : TorvelTexts::record);
        record.setHint (TorvelTexts::copyingHint);
    }
    else if (f.armed != LaneOp::none)
    {
        record.setButtonText (TorvelTexts::cancel);
        record.setHint (TorvelTexts::cancelHint);
    }
    else if (f.state == LaneActivity::recording)
    {
        record.setButtonText (TorvelTexts::finishLoop);
        record.setHint (TorvelTexts::finishHint);
    }
    else if (f.state == LaneActivity::overdubbing)
    {
        record.setButtonText (TorvelTexts::endOverdub);
        record.setHint (TorvelTexts::overdubHint);
    }
    else
    {
        record.setButtonText (f.length > 0 ? TorvelTexts::overdub : TorvelTexts::record);
        record.setHint (TorvelTexts::recordHint);
    }

    record.setDimmed (refused);
    record.setLit (busy && ! refused);
}

// Play is refused on a lane receiving a clone and on an empty lane (which an armed
// recording does not change); on a first pass it closes the phrase, except as a scene
// take, which a lane without a loop refuses.
void TorvelEditor::showPlayPedal (const PedalFacts& f)
{
    auto& play = pedal (Action::play);
    const auto recording = f.state == LaneActivity::recording;
    const auto hasAudio = f.length > 0 || recording;
    const auto takeRefused = f.scene && recording;
    const auto normalText = f.scene ? TorvelTexts::take : (f.playing ? TorvelTexts::mute : TorvelTexts::play);

    if (f.copying)
    {
        play.setButtonText (normalText);
        play.setHint (TorvelTexts::copyingHint);
    }
    else if (f.armed != LaneOp::none && hasAudio)
    {
        play.setButtonText (TorvelTexts::cancel);
        play.setHint (TorvelTexts::cancelHint);
    }
    else if (takeRefused)
    {
        play.setButtonText (TorvelTexts::take);
        play.setHint (TorvelTexts::closeFirstHint);
    }
    else if (recording)
    {
        play.setButtonText (TorvelTexts::finishLoop);
        play.setHint (TorvelTexts::finishHint);
    }
    else
    {
        play.setButtonText (normalText);
        play.setHint (f.scene ? TorvelTexts::takeHint : TorvelTexts::playHint);
    }

    const auto refused = f.copying || (takeRefused && f.armed == LaneOp::none);
    play.setDimmed (refused);
    play.setLit (f.playing && ! refused);
}

// One clone runs at a time: every lane refuses another until it is copied.
void TorvelEditor::showClonePedal (const PedalFacts& f)
{
    auto& clone = pedal (Action::clone);
    clone.setButtonText (TorvelTexts::clone);
    clone.setHint (f.cloneRunning ? TorvelTexts::copyingHint : TorvelTexts::cloneHint);
    clone.setDimmed (f.cloneRunning);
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

    for (int i = 0; i < numActions; ++i)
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
    const auto status = currentStatus();
    next.status = status.text;
    next.working = status.working;
    next.learn = LearnGuide::lineFor (processorRef.getLearnSlot(), AppServices::get());

    if (const auto& host = processorRef.getHostDisplay(); host.following.load (std::memory_order_acquire))
        next.hostTime = TorvelTexts::hostTime (host.bpm.load(), host.bar.load(), host.beatsPerBar.load());

    if (next.title != shownLines.title)
        repaintArea (Layout::laneTitle());

    if (next.origin != shownLines.origin)
        repaintArea (Layout::laneOrigin());

    if (next.status != shownLines.status || next.working != shownLines.working)
        repaintArea (Layout::statusLine());

    if (next.learn != shownLines.learn)
        repaintArea (Layout::learnHint());

    if (next.hostTime != shownLines.hostTime)
        repaintArea (Layout::hostTime());

    shownLines = std::move (next);
}

void TorvelEditor::refreshMeters()
{
    using Tap = PeakLevels::Tap;
    auto& levels = processorRef.getLevels();
    const auto& isInputMuted = AppServices::get().isInputMuted;

    inputMeter.show (levels.take (Tap::input), isInputMuted != nullptr && isInputMuted());
    outputMeter.show (levels.take (Tap::output), false);
}

void TorvelEditor::repaintArea (juce::Rectangle<int> area)
{
    repaint (area.toFloat().transformedBy (juce::AffineTransform::scale (getZoom())).getSmallestIntegerContainer());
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
    return currentStatus().text;
}

TorvelEditor::Status TorvelEditor::currentStatus() const
{
    if (processorRef.isRestoring())
        return { TorvelTexts::restoring };

    const auto& engine = processorRef.getEngine();
    const auto latest = engine.getLatestEvent();
    const auto lane = selectedLane();
    const auto& n = statusNotices;

    if (n.own.isNotEmpty() && n.ownAfter == latest.sequence)
        return { n.ownLane == lane ? n.own : juce::String (TorvelTexts::noticeText (Notice::ready)) };

    // A report the last refresh did not see is news on the lane selected now.
    if (latest.sequence == n.seen.sequence && n.seenLane != lane)
        return { TorvelTexts::noticeText (Notice::ready) };

    const auto working = latest.event == EngineEvent::notice && latest.value == (int) Notice::working;
    return { TorvelTexts::eventText (latest, engine.getPublishedRate()), working };
}

void TorvelEditor::followNotices (int lane)
{
    auto& n = statusNotices;
    const auto latest = processorRef.getEngine().getLatestEvent();

    if (latest.sequence != n.seen.sequence)
    {
        n.seen = latest;
        n.seenLane = lane;
    }
    else if (lane != n.seenLane)
    {
        n.seenLane = -1;
    }

    if (n.own.isNotEmpty() && (latest.sequence != n.ownAfter || lane != n.ownLane))
        n.own.clear();
}

void TorvelEditor::showNotice (const juce::String& text)
{
    auto& n = statusNotices;
    const auto lane = selectedLane();

    // What the engine reported before is older news: it goes when this one does.
    n.seen = processorRef.getEngine().getLatestEvent();
    n.seenLane = lane;
    n.own = text;
    n.ownAfter = n.seen.sequence;
    n.ownLane = lane;

    refreshLines();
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
    {
        const juce::Graphics::ScopedSaveState state (g);
        g.addTransform (juce::AffineTransform::scale (getZoom()));
        drawLayout (g);
    }

    fillBeyondLayout (g);
}

// A window whose height was rounded up from the zoom has part of a pixel row below the
// layout; the backdrop's picture leaves that row half drawn, so it is filled over.
void TorvelEditor::fillBeyondLayout (juce::Graphics& g) const
{
    const auto zoom = getZoom();
    const auto right = (int) std::floor ((float) width * zoom);
    const auto bottom = (int) std::floor ((float) height * zoom);

    g.setColour (TorvelColours::bg);

    if (right < getWidth())
        g.fillRect (getLocalBounds().withLeft (right));

    if (bottom < getHeight())
        g.fillRect (getLocalBounds().withTop (bottom));
}

void TorvelEditor::drawLayout (juce::Graphics& g)
{
    using namespace TorvelColours;
    namespace Layout = EditorLayout;

    backdrop.paint (g, { width, height }, [this] (juce::Graphics& layer)
                    { drawBackdrop (layer); });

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
    draw (shownLines.hostTime, smallFont, dim, Layout::hostTime(), juce::Justification::centred);
    draw (shownLines.learn.text, smallFont, shownLines.learn.warning ? warm : dim, Layout::learnHint(),
          juce::Justification::centredRight);
}
