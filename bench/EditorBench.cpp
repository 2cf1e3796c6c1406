#include <benchmark/benchmark.h>

#include "editor/PluginEditor.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 480;
    constexpr int phraseBlocks = 200;   // two seconds per lane

    /** A processor with a phrase in every lane, so every card draws a waveform and a
        playhead, and lane 1 overdubbing so the record pedal is lit.
    */
    struct Session
    {
        Session()
        {
            processor.prepareToPlay (sampleRate, blockSize);
            processor.set ("sync", 0.0f);

            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            {
                post (Command::select (lane));
                post (Command::pedal (Action::record));
                run (phraseBlocks);
                post (Command::pedal (Action::record));
            }

            post (Command::select (0));
            post (Command::pedal (Action::record));
            run (20);
        }

        void post (Command command)
        {
            processor.enqueue (command);
            run (1);
        }

        void run (int blocks)
        {
            for (int b = 0; b < blocks; ++b)
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, 0.5f * std::sin ((float) (phase + i) * 0.013f));

                phase += blockSize;
                processor.processBlock (buffer, midi);
            }
        }

        TorvelProcessor processor;
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
        int phase = 0;
    };

    // Built in main, after JUCE is up, and gone before it shuts down.
    std::unique_ptr<Session> current;

    // A Linux window paints into an ARGB image when the X server offers ARGB visuals.
    juce::Image windowImage()
    {
        return juce::Image (juce::Image::ARGB, TorvelEditor::width, TorvelEditor::height, true);
    }

    //==============================================================================
    // One 40 ms tick of the window: the refresh, then the full repaint it asks for.
    void refreshAndPaint (benchmark::State& state)
    {
        TorvelEditor editor (current->processor);
        auto image = windowImage();

        for (auto _ : state)
        {
            editor.timerCallback();
            juce::Graphics g (image);
            editor.paintEntireComponent (g, true);
            benchmark::DoNotOptimize (image.getPixelAt (100, 200));
        }

        state.SetLabel ("refresh + full paint of 1040 x 770");
    }

    void refreshOnly (benchmark::State& state)
    {
        TorvelEditor editor (current->processor);

        for (auto _ : state)
            editor.timerCallback();
    }

    //==============================================================================
    // Where a full paint goes: the window's own drawing, then each group of children.
    enum Part { window, cards, pedals, knobs };

    void paintPart (benchmark::State& state)
    {
        TorvelEditor editor (current->processor);
        auto image = windowImage();
        std::vector<juce::Component*> children;
        const auto part = (Part) state.range (0);

        if (part == cards)
            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
                children.push_back (&editor.getCard (lane));

        if (part == pedals)
            for (int i = 0; i < TorvelProcessor::numPedals; ++i)
                children.push_back (&editor.getPedal (i));

        if (part == knobs)
            for (int i = 0; i < TorvelEditor::numKnobControls; ++i)
                children.push_back (&editor.getKnobSlider (i));

        for (auto _ : state)
        {
            juce::Graphics g (image);

            if (part == window)
                editor.paint (g);

            for (auto* child : children)
            {
                const juce::Graphics::ScopedSaveState saved (g);
                g.setOrigin (child->getPosition());
                child->paintEntireComponent (g, true);
            }
        }

        const char* names[] { "window only", "six cards", "five pedals", "six knobs" };
        state.SetLabel (names[part]);
    }
}

BENCHMARK (refreshAndPaint)->Unit (benchmark::kMillisecond);
BENCHMARK (refreshOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (paintPart)->DenseRange (window, knobs)->Unit (benchmark::kMillisecond);

// The editor needs JUCE's message manager on the benchmark's thread.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceSystem;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    current = std::make_unique<Session>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    current.reset();
    return 0;
}
