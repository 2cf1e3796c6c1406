#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

#include "TorvelLook.h"

//==============================================================================
/** A stereo level meter: a caption, a thin bar per channel from -60 dBFS to full scale,
    and a clip light at the end of each bar. The bars rise at once to each peak and fall
    back at a fixed rate; a clip light stays lit for two seconds after its channel's last
    clip. The input meter can show "INPUT MUTED" in place of its bars.

    show() runs on the message thread with the peaks taken since its last call; it
    repaints only the parts whose drawing changed: a bar whose length in whole pixels
    differs, a clip light that went on or off, the bars' area when the muted text comes
    or goes. Times come from a clock in milliseconds, which the tests drive.
*/
class LevelMeter : public juce::Component
{
public:
    using Clock = std::function<double()>;

    /** Peaks at or above this count as clips: within 0.1 dB of full scale. The main output
        ends in a tanh, which comes that close only when driven about 8 dB past its knee.
    */
    static constexpr float clipLevel = 0.98855f;

    static constexpr float floorDb = -60.0f;
    static constexpr float fallDbPerSecond = 20.0f;
    static constexpr double clipHoldMs = 2000.0;

    /** `captionWidth` pixels at the left hold the caption, under the fader's label. */
    LevelMeter (juce::String caption, int captionWidth, Clock clock = juce::Time::getMillisecondCounterHiRes);

    /** Message thread: follows the peaks of both channels since the last call (linear,
        0 to 1 and beyond) and whether the input is muted, repainting what changed.
    */
    void show (std::array<float, 2> peaks, bool muted);

    /** True while a bar shows a level or a clip light is lit: the meter will change by itself. */
    bool isActive() const noexcept;

    /** What the meter shows, for the tests. */
    int getBarLength (int channel) const noexcept { return shown.bars[(size_t) channel]; }
    bool isClipLit (int channel) const noexcept { return shown.clips[(size_t) channel]; }
    bool isShowingMuted() const noexcept { return shown.muted; }

    void setClock (Clock newClock) { clock = std::move (newClock); }

    void paint (juce::Graphics&) override;

private:
    /** Everything the meter draws. */
    struct Face
    {
        std::array<int, 2> bars {};
        std::array<bool, 2> clips {};
        bool muted = false;

        bool operator== (const Face&) const = default;
    };

    int barPixels (float levelDb) const noexcept;

    /** Moves the ballistics on to now with these peaks, and gives what the meter should draw. */
    Face follow (std::array<float, 2> peaks, bool muted);

    /** Repaints what differs between the face shown and `next`. */
    void repaintChanges (const Face& next);

    const juce::String caption;
    const int captionWidth;
    Clock clock;

    // The ballistics: the level each bar shows, and when its channel last clipped.
    std::array<float, 2> levelsDb { floorDb, floorDb };
    std::array<double, 2> lastClipMs {};
    std::array<bool, 2> hasClipped {};
    double lastShowMs = 0.0;
    bool hasShown = false;

    Face shown;

    const juce::Font captionFont { torvelFont (10.0f) };
    const juce::Font mutedFont { torvelFont (11.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter)
};
