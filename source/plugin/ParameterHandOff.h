#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

//==============================================================================
/** The values the audio thread reads and writes, one per parameter, and the hand-off that
    brings the audio thread's own changes to the host and the window.

    Telling a parameter's listeners takes the parameter's lock, and with the window open
    posts a message; so the audio thread never does. When it changes a parameter (the
    engine selects a lane, steps a morph mode, gives a clone or an undo its knobs, learns a
    MIDI key) it sets the parameter's value, which is a plain atomic, and its own value
    here, and marks the parameter; the message thread's timer then tells the listeners.
    Host, window and state changes come the other way, through the listeners: whichever
    thread they arrive on, the value here follows the parameter's.

    The parameter's value is the one truth: whoever sets it last wins, and a delivery tells
    the listeners the value the parameter holds at that moment, never one kept from
    earlier, so it can never put back an older value over a newer one. A host may send a
    delivered value back as a change of its own (a VST3 host forwards its edits to the
    processor); arriving after the engine has moved on, that echo would undo the newer
    value, so a change to exactly the value last delivered, while a newer one of the
    engine's waits, is taken as the echo and the engine's value kept.
*/
class ParameterHandOff : private juce::AudioProcessorParameter::Listener
{
public:
    /** Watches every parameter of the tree's processor; message thread. */
    explicit ParameterHandOff (juce::AudioProcessorValueTreeState& tree);
    ~ParameterHandOff() override;

    /** Any thread: the value the audio thread reads for a parameter, plain, as the value
        tree's raw value holds it. Writing it directly acts like a host that wrote the raw value.
    */
    std::atomic<float>& valueOf (const juce::RangedAudioParameter& parameter) const noexcept;

    /** Audio thread: sets a parameter to a plain value, which the audio thread reads from
        now on; the host and the window hear of it at the next delivery. Never locks,
        allocates or waits.
    */
    void setFromAudio (juce::RangedAudioParameter& parameter, float plainValue) noexcept;

    /** Message thread: tells the listeners of every parameter the audio thread changed
        since the last delivery (the host, the window, the value tree) its value now.
    */
    void deliver();

    /** True while a change of the audio thread's waits for a delivery. Any thread. */
    bool hasPending() const noexcept { return anyPending.load (std::memory_order_acquire); }

private:
    struct Slot
    {
        /** Plain, as the audio thread reads it. */
        std::atomic<float> value { 0.0f };
        std::atomic<bool> pending { false };

        /** Normalised: the audio thread's last value, and the last one delivered (NaN for none). */
        std::atomic<float> engineValue { 0.0f };
        std::atomic<float> delivered { std::numeric_limits<float>::quiet_NaN() };
    };

    void parameterValueChanged (int parameterIndex, float) override;
    void parameterGestureChanged (int, bool) override {}

    /** Copies a parameter's value into its slot until the two agree, so that a store racing
        with another thread's change never leaves the slot behind the parameter.
    */
    void follow (size_t index) noexcept;

    /** After a change from elsewhere: true when it was a delivered value sent back after the
        engine moved on, which then has its own value back.
    */
    bool undoEcho (size_t index) noexcept;

    std::vector<juce::RangedAudioParameter*> parameters;
    std::unique_ptr<Slot[]> slots;
    std::atomic<bool> anyPending { false };

    JUCE_DECLARE_NON_COPYABLE (ParameterHandOff)
};
