#include <benchmark/benchmark.h>

#include "BenchRun.h"
#include "RepaintRecorder.h"
#include "editor/PluginEditor.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 480;
    constexpr int phraseBlocks = 200;  // two seconds per lane

    /** A processor with a phrase in every lane, so every card draws a waveform and a
        playhead, and (unless steady) lane 1 overdubbing so the record pedal is lit.
    */
    struct Session
    {
        explicit Session (bool steady = false)
        {
            processor.prepareToPlay (sampleRate, blockSize);
            processor.setParameterValue ("sync", 0.0f);

            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            {
                post (Command::select (lane));
                post (Command::pedal (Action::record));
                run (phraseBlocks);
                post (Command::pedal (Action::record));
            }

            post (Command::select (0));

            if (! steady)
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
    std::unique_ptr<Session> steady;  // six lanes playing, nothing else going on

    // A Linux window paints into an ARGB image when the X server offers ARGB visuals.
    juce::Image windowImage()
    {
        return juce::Image (juce::Image::ARGB, TorvelEditor::width, TorvelEditor::height, true);
    }

    //==============================================================================
    // A refresh followed by a paint of the whole window: what every tick of a window that
    // repaints everything costs.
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

    //==============================================================================
    // The steady state of a window while six lanes play: the audio of one refresh period
    // (untimed), then the refresh and the painting of what it repainted, as a window on
    // screen paints it. The editor is shown so that its repaints travel; the recorder
    // collects them where they would reach the screen.
    void steadyRefresh (benchmark::State& state)
    {
        TorvelEditor editor (steady->processor);
        editor.setVisible (true);
        auto& recorder = RepaintRecorder::attach (editor);
        auto image = windowImage();

        const auto paintDirty = [&]
        {
            const auto dirty = recorder.take();
            juce::Graphics g (image);
            g.reduceClipRegion (dirty);

            if (! dirty.isEmpty())
                editor.paintEntireComponent (g, true);

            return dirty;
        };

        editor.timerCallback();
        paintDirty();

        constexpr int blocksPerRefresh = (int) (sampleRate / 30.0 / blockSize) + 1;
        double pixels = 0.0;

        for (auto _ : state)
        {
            steady->run (blocksPerRefresh);

            const auto start = std::chrono::steady_clock::now();
            editor.timerCallback();
            const auto dirty = paintDirty();
            const auto end = std::chrono::steady_clock::now();

            state.SetIterationTime (std::chrono::duration<double> (end - start).count());

            for (const auto& r : dirty)
                pixels += (double) r.getWidth() * r.getHeight();

            benchmark::DoNotOptimize (image.getPixelAt (100, 200));
        }

        state.counters["pixels"] = benchmark::Counter (pixels, benchmark::Counter::kAvgIterations);
        state.SetLabel ("six lanes playing: refresh + paint of its repaints");
    }

    // All of the window, as after an expose or a resize (the cached layers, if any, kept).
    void fullRepaint (benchmark::State& state)
    {
        TorvelEditor editor (steady->processor);
        auto image = windowImage();
        editor.timerCallback();

        for (auto _ : state)
        {
            juce::Graphics g (image);
            editor.paintEntireComponent (g, true);
            benchmark::DoNotOptimize (image.getPixelAt (100, 200));
        }

        state.SetLabel ("full paint of 1040 x 770, six lanes playing");
    }

    void refreshOnly (benchmark::State& state)
    {
        TorvelEditor editor (current->processor);

        for (auto _ : state)
            editor.timerCallback();
    }

    //==============================================================================
    // Where a full paint goes: the window's own drawing, then each group of children.
    enum Part
    {
        window,
        cards,
        pedals,
        knobs
    };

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
            for (int i = 0; i < numActions; ++i)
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

// The editor needs JUCE's message manager on the benchmark's thread.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceSystem;

    if (! BenchRun::initialise (argc, argv))
        return 1;

    BenchRun::length (benchmark::RegisterBenchmark ("steadyRefresh", steadyRefresh), 0)->UseManualTime()->Unit (benchmark::kMicrosecond);
    BenchRun::length (benchmark::RegisterBenchmark ("fullRepaint", fullRepaint), 0)->Unit (benchmark::kMillisecond);
    BenchRun::length (benchmark::RegisterBenchmark ("refreshAndPaint", refreshAndPaint), 0)->Unit (benchmark::kMillisecond);
    BenchRun::length (benchmark::RegisterBenchmark ("refreshOnly", refreshOnly), 0)->Unit (benchmark::kMicrosecond);
    BenchRun::length (benchmark::RegisterBenchmark ("paintPart", paintPart), 0)->DenseRange (window, knobs)->Unit (benchmark::kMillisecond);

    current = std::make_unique<Session>();
    steady = std::make_unique<Session> (true);
    const auto result = BenchRun::run();
    steady.reset();
    current.reset();
    return result;
}
