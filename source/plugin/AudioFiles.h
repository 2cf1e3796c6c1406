#pragma once

#include <juce_core/juce_core.h>

#include "engine/LoopEngine.h"

//==============================================================================
/** A lane's dry loop written to an audio file. Message thread only. */
namespace AudioFiles
{
    /** Writes one lane of a bank as a 2-channel 24-bit WAV file at the bank's rate, whole or
        not at all; says why when it fails, and writes nothing for an empty lane.
    */
    juce::Result exportLane (const juce::File& file, const LoopEngine::Snapshot& bank, int lane);
}
