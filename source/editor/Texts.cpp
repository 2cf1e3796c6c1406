#include "Texts.h"

#include <algorithm>

#include "engine/LoopEngine.h"

namespace
{
    // MIDI binding codes: controllers below this, notes from it on.
    constexpr int firstNoteCode = 128;

    juce::String oneBased (int lane)
    {
        return juce::String (lane + 1);
    }
}

//==============================================================================
const char* TorvelTexts::modeName (MorphMode mode)
{
    return modes[(size_t) juce::jlimit (0, numMorphModes - 1, (int) mode)];
}

const char* TorvelTexts::noticeText (Notice notice)
{
    return notices[(size_t) juce::jlimit (0, numNotices - 1, (int) notice)];
}

juce::String TorvelTexts::laneNumber (int lane)
{
    return oneBased (lane).paddedLeft ('0', 2);
}

//==============================================================================
juce::String TorvelTexts::laneTitle (int lane, MorphMode mode)
{
    return "LOOP " + laneNumber (lane) + "   /   " + modeName (mode);
}

juce::String TorvelTexts::laneOrigin (int cloneOf)
{
    return cloneOf < 0 ? juce::String ("ORIGINAL RECORDING") : "INDEPENDENT CLONE OF LOOP " + oneBased (cloneOf);
}

//==============================================================================
juce::String TorvelTexts::cardTitle (int lane)
{
    return "Loop " + oneBased (lane);
}

juce::String TorvelTexts::cardSource (int cloneOf)
{
    return cloneOf < 0 ? juce::String ("LOOP LANE") : "CLONE OF " + oneBased (cloneOf);
}

juce::String TorvelTexts::laneInfo (int length, double sampleRate, MorphMode mode)
{
    if (length <= 0)
        return "30 s MAX";

    const auto seconds = (double) length / std::max (sampleRate, 1.0);
    return juce::String (modeName (mode)) + " / " + juce::String (seconds, 1) + " s";
}

//==============================================================================
juce::String TorvelTexts::pedalNumber (int index)
{
    return "0" + oneBased (index);
}

juce::String TorvelTexts::pedalKeyTooltip (int index)
{
    return index == (int) Action::record ? "Key 2 or the space bar" : "Key " + oneBased (index);
}

juce::String TorvelTexts::focusHint (int lane)
{
    return "FOCUS " + oneBased (lane) + "  >  " + oneBased ((lane + 1) % LoopEngine::numLanes);
}

juce::String TorvelTexts::morphHint (MorphMode current)
{
    const auto next = (juce::jlimit (0, numMorphModes - 1, (int) current) + 1) % numMorphModes;
    return "NEXT: " + juce::String (modes[(size_t) next]);
}

juce::String TorvelTexts::midiBinding (int code)
{
    if (code >= firstNoteCode)
        return "MIDI NOTE " + juce::String (code - firstNoteCode);

    if (code >= 0)
        return "MIDI CC " + juce::String (code);

    return "RIGHT CLICK: MIDI LEARN";
}

//==============================================================================
juce::String TorvelTexts::clearTitle (int lane)
{
    return "Clear loop " + oneBased (lane) + "?";
}

juce::String TorvelTexts::clipName (int lane)
{
    return "TORVEL-" + oneBased (lane) + ".wav";
}

juce::String TorvelTexts::bankNotSaved (const juce::String& reason)
{
    return "The loop bank was not saved: " + reason + ". Any bank already in that file is unchanged.";
}

juce::String TorvelTexts::clipNotWritten (const juce::String& reason)
{
    return "The WAV was not written: " + reason + ".";
}

//==============================================================================
juce::String TorvelTexts::listeningOn (const juce::StringArray& inputs)
{
    return "LISTENING ON: " + inputs.joinIntoString (", ").toUpperCase();
}

juce::String TorvelTexts::cardTooltip (int lane)
{
    return cardTitle (lane) + ": click to select, right-click for clear and export";
}
