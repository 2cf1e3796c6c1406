#pragma once

#include <gtest/gtest.h>

#include "PluginProcessor.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

//==============================================================================
/** The buses a test asks the host for. */
struct RigBuses
{
    /** Main input and main output both mono instead of stereo. */
    bool mono = false;

    /** Which lane output buses ("Loop 1" to "Loop 6") are enabled, as stereo. */
    std::array<bool, TorvelProcessor::numLanes> lanes {};
};

/** A test signal: the input sample at an absolute sample index on one input channel. */
using Signal = std::function<float (juce::int64 sample, int channel)>;

inline float silence (juce::int64, int) { return 0.0f; }

/** What a careless host leaves in the output-only channels of its buffer. */
constexpr float hostGarbage = 99.0f;

//==============================================================================
/** A prepared processor driven through its real processBlock the way a host drives it:
    one buffer laid out by bus (the input channels, shared with the main output, then the
    enabled lane buses) and one MIDI buffer per block. Keeps every output sample.
*/
class ProcessorRig
{
public:
    static constexpr double defaultRate = 48000.0;
    static constexpr int defaultBlock = 256;

    explicit ProcessorRig (RigBuses busesToUse = {}, double rate = defaultRate, int samplesPerBlock = defaultBlock)
        : owned (std::make_unique<TorvelProcessor>()),
          processor (*owned),
          sampleRate (rate),
          blockSize (samplesPerBlock)
    {
        const auto main = busesToUse.mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        auto layout = processor.getBusesLayout();
        layout.inputBuses.getReference (0) = main;
        layout.outputBuses.getReference (0) = main;

        for (int lane = 0; lane < TorvelProcessor::numLanes; ++lane)
            layout.outputBuses.getReference (lane + 1) = busesToUse.lanes[(size_t) lane] ? juce::AudioChannelSet::stereo()
                                                                                          : juce::AudioChannelSet::disabled();

        EXPECT_TRUE (processor.setBusesLayout (layout));

        processor.setRateAndBufferSizeDetails (rate, samplesPerBlock);
        processor.prepareToPlay (rate, samplesPerBlock);

        numInputs = processor.getTotalNumInputChannels();
        buffer.setSize (std::max (numInputs, processor.getTotalNumOutputChannels()), samplesPerBlock);
        output.resize ((size_t) buffer.getNumChannels());
    }

    //==============================================================================
    /** Writes the next block's input and leaves garbage in the output-only channels. */
    void fill (const Signal& signal)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int j = 0; j < blockSize; ++j)
                buffer.setSample (ch, j, ch < numInputs ? signal (position + j, ch) : hostGarbage);
    }

    /** Runs processBlock on the filled buffer, keeps its output and moves on one block. */
    void process()
    {
        if (aroundBlock)
            aroundBlock (true);

        processor.processBlock (buffer, midi);

        if (aroundBlock)
            aroundBlock (false);

        if (keepOutput)
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                output[(size_t) ch].insert (output[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + blockSize);

        position += blockSize;
    }

    void run (int numBlocks, const Signal& signal = silence)
    {
        for (int b = 0; b < numBlocks; ++b)
        {
            fill (signal);
            process();
        }
    }

    //==============================================================================
    /** Sets a parameter to a plain value, as the host or the editor would. */
    void set (const juce::String& id, float plainValue)          { processor.set (id, plainValue); }

    float value (const juce::String& id) const                   { return processor.parameters.getRawParameterValue (id)->load(); }

    /** Presses pedal parameter k for one block and releases it for the next, so that
        the command fires at the start of the first of the two blocks.
    */
    void pressPedal (int pedal, const Signal& signal = silence)
    {
        set ("pedal" + juce::String (pedal), 1.0f);
        run (1, signal);
        set ("pedal" + juce::String (pedal), 0.0f);
        run (1, signal);
    }

    /** Posts a command code, as the editor does; it acts at the start of the next block. */
    bool post (int code)                                          { return processor.enqueue (code); }

    /** Queues a MIDI message for the next block at a sample position within it. */
    void sendMidi (const juce::MidiMessage& message, int samplePosition)  { midi.addEvent (message, samplePosition); }

    //==============================================================================
    /** The buffer channel that carries channel ch of lane k's output bus. */
    int laneChannel (int lane, int ch = 0) const                  { return processor.getChannelIndexInProcessBlockBuffer (false, lane + 1, ch); }

    float out (int channel, juce::int64 sample) const             { return output[(size_t) channel][(size_t) sample]; }

    const LoopEngine::Track& track (int lane) const               { return processor.engine.tracks[(size_t) lane]; }
    const LaneStatus& status (int lane) const                     { return processor.engine.status[(size_t) lane]; }

    //==============================================================================
    std::unique_ptr<TorvelProcessor> owned;
    TorvelProcessor& processor;
    const double sampleRate;
    const int blockSize;
    int numInputs = 0;

    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;

    /** Samples processed so far; the absolute index of the next block's first sample. */
    juce::int64 position = 0;

    /** Every output sample so far, per buffer channel. */
    std::vector<std::vector<float>> output;
    bool keepOutput = true;

    /** Called with true just before and false just after each processBlock call. */
    std::function<void (bool)> aroundBlock;
};

//==============================================================================
/** Records the selected lane for a number of blocks with Record commands, and
    leaves it playing. Commands act at block starts, so the lane holds exactly
    numBlocks blocks of input.
*/
inline void recordSelectedLane (ProcessorRig& rig, int numBlocks, const Signal& signal)
{
    rig.post (LoopEngine::Record);
    rig.run (numBlocks, signal);
    rig.post (LoopEngine::Record);
    rig.run (1, signal);
}
