#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "LaneCodes.h"

//==============================================================================
/** One lane's dry audio and settings, as held by a snapshot. */
struct Clip
{
    std::vector<float> left;
    std::vector<float> right;
    bool playing = false;
    int cloneOf = -1;

    /** Following a host: the host's bar the loop's start falls on, every so many bars. */
    std::int64_t anchorBar = 0;
};

/** A copy of the whole loop bank, owned by the message side: what LoopEngine::snapshot()
    makes and LoopEngine::importChunk() restores, and what the state format stores.
*/
struct Snapshot
{
    double sampleRate = 48000.0;
    int syncLength = 0;
    std::array<Clip, numEngineLanes> clips {};
};
