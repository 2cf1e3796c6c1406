#pragma once

#include "ProcessorFixtures.h"
#include "editor/PluginEditor.h"

#include <array>
#include <cmath>
#include <functional>

//==============================================================================
/** Sessions that put every part of the window on show, built only from commands,
    parameters and blocks, so that any build of the editor can draw the same one.
*/
namespace EditorScenes
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 480;

    inline float phrase (juce::int64 sample, int)
    {
        return 0.4f * std::sin ((float) sample * 0.05f) * (0.6f + 0.4f * std::sin ((float) sample * 0.0004f));
    }

    /** Called after each step of a scene: a window that lives through the scene refreshes
        and paints there.
    */
    using Step = std::function<void()>;

    inline void post (ProcessorRig& host, const Step& step, Command command, int blocks = 1)
    {
        host.post (command);
        host.run (blocks, phrase);
        step();
    }

    inline void recordLoop (ProcessorRig& host, const Step& step, int blocks)
    {
        post (host, step, Command::pedal (Action::record), blocks);
        post (host, step, Command::pedal (Action::record));
    }

    inline void firstStart (ProcessorRig& host, const Step& step)
    {
        host.keepOutput = false;
        host.run (2, phrase);
        step();
    }

    /** One lane in each state: playing in reverse, muted, a clone, playing, recording,
        and the selected lane 6 armed, with its knobs moved, one pedal bound to a MIDI
        key and another listening for one.
    */
    inline void everyState (ProcessorRig& host, const Step& step)
    {
        host.keepOutput = false;
        host.set ("sync", 0.0f);

        recordLoop (host, step, 200);
        post (host, step, Command::pedal (Action::morph));

        post (host, step, Command::select (1));
        recordLoop (host, step, 150);
        post (host, step, Command::pedal (Action::play));

        post (host, step, Command::select (0));
        post (host, step, Command::pedal (Action::clone), 60);

        post (host, step, Command::select (3));
        recordLoop (host, step, 120);

        post (host, step, Command::select (4));
        post (host, step, Command::pedal (Action::record), 70);

        host.set ("sync", 1.0f);
        post (host, step, Command::select (5));
        post (host, step, Command::pedal (Action::record));

        host.set ("l6_rate", 1.4f);
        host.set ("l6_dirt", 0.5f);
        host.set ("l6_pan", -0.3f);
        host.set ("dry", 0.7f);
        host.set ("midi1", 64.0f);
        host.processor.setLearnSlot (4);
        host.run (13, phrase);
        step();
    }

    //==============================================================================
    struct Scene
    {
        const char* name;
        void (*build) (ProcessorRig&, const Step&);
        float scale;
    };

    inline const std::array<Scene, 4> scenes {
        { { "first-start", firstStart, 1.0f },
          { "every-state", everyState, 1.0f },
          { "every-state-x2", everyState, 2.0f },
          { "every-state-x1.5", everyState, 1.5f } }
    };

    /** The window at the end of a scene, drawn by an editor that was open, refreshing
        and painting, through all of it, at a zoom of its own.
    */
    inline juce::Image render (const Scene& scene, float zoom = 1.0f)
    {
        ProcessorRig host { {}, sampleRate, blockSize };
        TorvelEditor editor (host.processor);
        editor.setZoom (zoom);
        juce::Image scratch (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);

        // The meters fall by the clock: a tenth of a second passes at each step.
        double now = 0.0;
        editor.setMeterClock ([&now]
                              { return now; });

        const auto refreshAndPaint = [&]
        {
            now += 100.0;
            editor.timerCallback();
            juce::Graphics g (scratch);
            editor.paintEntireComponent (g, true);
        };

        scene.build (host, refreshAndPaint);
        editor.timerCallback();
        return editor.createComponentSnapshot (editor.getLocalBounds(), true, scene.scale);
    }
}
