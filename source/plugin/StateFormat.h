#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "engine/LoopEngine.h"

//==============================================================================
/** The plug-in state as bytes: a magic number, then a zlib stream holding the version,
    the bank's rate and sync length, the parameter tree as UTF-8 XML, each lane's record
    and an end marker. Numbers are little-endian; samples are raw 32-bit floats.

    Pure functions, for any thread but the audio thread (a host may save and restore on a
    thread of its own): they neither touch a processor nor keep anything between calls.
*/
namespace StateFormat
{
    /** The largest state block accepted. It covers a full bank at the highest accepted
        rate, so every state written can be read.
    */
    constexpr juce::int64 maxBytes = 600000000;

    /** Why a block was refused. */
    enum class Refusal
    {
        none,
        size,
        magic,
        version,
        sampleRate,
        syncLength,
        xmlSize,
        cutShort,
        unsafeXml,
        notParameters,
        laneRecord,
        nonFiniteValue,
        endMarker,
        anchorBar
    };

    /** A player-readable reason: "it was cut short", "its sample rate is out of range"... */
    juce::String describe (Refusal refusal);

    /** What an accepted block holds. */
    struct Contents
    {
        std::shared_ptr<LoopEngine::Snapshot> bank;

        /** Only the parameters the reader was told of, with their values. */
        juce::ValueTree parameters;
    };

    struct ReadResult
    {
        Refusal refusal = Refusal::none;
        Contents contents;

        bool wasAccepted() const noexcept { return refusal == Refusal::none; }
    };

    /** Writes the bank and the parameter tree over the block's contents. */
    void write (juce::MemoryBlock& block, const LoopEngine::Snapshot& bank, const juce::ValueTree& parameters);

    /** Reads a block, keeping of its parameter tree only the values of the parameters
        `known` has, in a tree of the same type as known's; a block that breaks any rule of
        the format or its limits is refused as a whole, with the first reason found.
    */
    ReadResult read (const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& known);
}
