#pragma once

//==============================================================================
// The codes that cross the engine's boundary, with the lane constants beside them. Their
// values are stored and published as plain numbers, so each keeps its number.

/** What a pedal asks of the selected lane, in the order of the five pedals. */
enum class Action
{
    next = 0,
    record = 1,
    play = 2,
    clone = 3,
    morph = 4
};

constexpr int numActions = 5;

/** The concrete lane operation an action resolves to; also what an armed lane waits to do. */
enum class LaneOp
{
    none = 0,
    startRecord = 1,
    closePhrase = 2,
    toggleOverdub = 3,
    playMute = 4,
    take = 5
};

/** What a lane is doing, as published. */
enum class LaneActivity
{
    idle = 0,
    recording = 1,
    overdubbing = 2,
    copying = 3
};

/** What just happened, for the status line: indices into the editor's texts. */
enum class Notice
{
    ready = 0,
    empty = 1,
    full = 2,
    working = 3,
    tooShort = 4,
    cloneReady = 5,
    cleared = 6,
    limit = 7,
    nothingToUndo = 8,
    nothingToRedo = 9,
    historyFull = 10,  // a change on the lane got no undo layer
    memoryLow = 11     // the memory reserve ran out: a recording closed, an overdub ended or a copy waits
};

constexpr int numNotices = 12;

/** A lane's morph mode: the index of its mode parameter's choice. */
enum class MorphMode
{
    original = 0,
    reverse = 1,
    halfSpeed = 2,
    doubleSpeed = 3,
    stutter = 4,
    drift = 5
};

constexpr int numMorphModes = 6;

/** The mode a stored choice index stands for; out-of-range indices play as the original. */
constexpr MorphMode toMorphMode (int index) noexcept
{
    return index >= 0 && index < numMorphModes ? (MorphMode) index : MorphMode::original;
}

//==============================================================================
/** How many lanes the engine runs: LoopEngine::numLanes, for the types beside it. */
constexpr int numEngineLanes = 6;

/** The longest loop a lane holds, in seconds. */
constexpr double maxLoopSeconds = 30.0;
