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

    /** What read() keeps of the lanes' samples. */
    enum class Samples
    {
        keep,

        /** Checked and passed over, a piece at a time: the bank holds the rate, the sync
            length and each lane's flags, every clip empty. The verdict is keep's.
        */
        skip
    };

    /** Reads a block, keeping of its parameter tree only the values of the parameters
        `known` has, in a tree of the same type as known's; a block that breaks any rule of
        the format or its limits is refused as a whole, with the first reason found.
    */
    ReadResult read (const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& known,
                     Samples samples = Samples::keep);

    //==============================================================================
    /** Reads the lanes of a block that read() accepted, one at a time and in order, a
        piece at a time, so that no lane need be held whole: a restore decodes a lane into
        its tables, puts it in, and only then decodes the next. The block must outlive it.
    */
    class LaneReader
    {
    public:
        LaneReader (const void* data, int sizeInBytes);

        /** Passes over what is left of the lane before, then reads the next lane's record:
            its sample count per channel, or -1 past the last lane or where the block fails.
        */
        int nextLane();

        /** The lane's next `count` samples, all the left ones first, then the right; false
            beyond the lane's end or where the block fails.
        */
        bool read (float* into, int count);

    private:
        juce::MemoryInputStream raw;
        juce::GZIPDecompressorInputStream in;
        int lanesRead = 0;
        int limit = 0;
        juce::int64 floatsLeft = 0;
        bool good = false;

        JUCE_DECLARE_NON_COPYABLE (LaneReader)
    };
}
