// Writes tests/data/state-0.1.1.trv with release 0.1.1's processor: built and run by
// tests/data/make-state-0.1.1.sh inside a checkout of that release, never by this tree's build.

#include "plugin/PluginProcessor.h"
#include "FirstReleaseState.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: FirstReleaseStateWriter OUTPUT\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    using namespace torvel::firstRelease;

    TorvelProcessor processor;
    processor.setRateAndBufferSizeDetails (rate, blockSize);
    processor.prepareToPlay (rate, blockSize);

    processor.installSnapshot (std::make_shared<const LoopEngine::Snapshot> (bank()));
    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

    // The installed snapshot is taken in while audio blocks are processed, so silent blocks are
    // run until the restore is over. The cap of 1000 ends the loop if it never is.
    for (int i = 0; i < 1000 && processor.isRestoring(); ++i)
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
    }

    // No message loop runs in this program to fire the timer, so its callback is called by hand.
    processor.timerCallback();

    // Applied after the restore has been given its blocks, so that the saved state holds both the
    // loops and these values.
    for (const auto& s : settings)
        processor.set (s.id, s.value);

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    processor.releaseResources();

    if (! juce::File (argv[1]).replaceWithData (state.getData(), state.getSize()))
    {
        std::cerr << "could not write " << argv[1] << "\n";
        return 1;
    }

    std::cout << "wrote " << state.getSize() << " bytes to " << argv[1] << "\n";
    return 0;
}
