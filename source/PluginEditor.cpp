/*
 * Draws the editor as a flat background and answers the queries about lanes with constants.
 * Constructing the editor hands the processor to JUCE's base class and sets the size, which
 * triggers the first layout. The look, the pedals and the cards draw nothing of their own, and the
 * menu, bank and clip calls return without touching the processor.
 */
#include "PluginEditor.h"

// Placeholder bodies; the real window replaces them.
const std::array<const char*, 6> TorvelTexts::modes { "ORIGINAL", "REVERSE", "HALF-SPEED", "DOUBLE-SPEED", "STUTTER", "DRIFT" };
// Value-initialised: all eight entries are null pointers, so test one before reading its
// characters.
const std::array<const char*, 8> TorvelTexts::notices {};

juce::Font torvelFont (float height, int styleFlags) { return juce::Font (height, styleFlags); }

TorvelLook::TorvelLook() {}
TorvelLook::~TorvelLook() {}
void TorvelLook::drawRotarySlider (juce::Graphics&, int, int, int, int, float, float, float, juce::Slider&) {}

Pedal::~Pedal() {}
void Pedal::paintButton (juce::Graphics&, bool, bool) {}
// Passing the press on keeps the button's down state and click callbacks working; without it the
// override would swallow them.
void Pedal::mouseDown (const juce::MouseEvent& e) { juce::TextButton::mouseDown (e); }
juce::Colour Pedal::litColour() const { return TorvelColours::accent; }

LoopCard::LoopCard (TorvelProcessor& p, int l) : processor (p), lane (l) {}
LoopCard::~LoopCard() {}
void LoopCard::paint (juce::Graphics&) {}
void LoopCard::mouseDown (const juce::MouseEvent&) {}
juce::String LoopCard::statusWord() const { return {}; }
juce::String LoopCard::sourceLine() const { return {}; }
juce::String LoopCard::infoLine() const { return {}; }

// JUCE needs a size before the constructor ends; setSize calls resized() at once, so anything
// resized() uses must exist by then.
TorvelEditor::TorvelEditor (TorvelProcessor& p) : juce::AudioProcessorEditor (p), processor (p) { setSize (width, height); }
TorvelEditor::~TorvelEditor() {}
void TorvelEditor::paint (juce::Graphics& g) { g.fillAll (TorvelColours::bg); }
void TorvelEditor::resized() {}
void TorvelEditor::timerCallback() {}
void TorvelEditor::bind (int) {}
void TorvelEditor::alert (juce::String) {}
void TorvelEditor::midiMenu (int) {}
void TorvelEditor::cardMenu (int) {}
void TorvelEditor::sessionMenu() {}
void TorvelEditor::saveBank() {}
void TorvelEditor::loadBank() {}
void TorvelEditor::exportClip (int) {}
// A SafePointer becomes null when its editor is deleted, so test it before use: a menu can answer
// after the window has closed.
void TorvelEditor::midiMenuChosen (juce::Component::SafePointer<TorvelEditor>, int, int) {}
void TorvelEditor::cardMenuChosen (juce::Component::SafePointer<TorvelEditor>, int, int) {}
void TorvelEditor::sessionMenuChosen (juce::Component::SafePointer<TorvelEditor>, int) {}
void TorvelEditor::clearConfirmed (juce::Component::SafePointer<TorvelEditor>, int, int) {}
void TorvelEditor::saveBankChosen (juce::Component::SafePointer<TorvelEditor>, const juce::File&) {}
void TorvelEditor::loadBankChosen (juce::Component::SafePointer<TorvelEditor>, const juce::File&) {}
void TorvelEditor::exportClipChosen (juce::Component::SafePointer<TorvelEditor>, int, const juce::File&) {}
juce::String TorvelEditor::laneTitle() const { return {}; }
juce::String TorvelEditor::laneOrigin() const { return {}; }
juce::String TorvelEditor::statusLine() const { return {}; }
int TorvelEditor::selectedLane() const { return 0; }
