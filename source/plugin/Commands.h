#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <optional>

#include "engine/LoopEngine.h"
#include "Parameters.h"
#include "RestoreHandOff.h"

//==============================================================================
/** What the message thread asks of the audio thread through the command queue: a pedal
    press, or an operation on one lane or on all of them.
*/
struct Command
{
    enum class Kind
    {
        pedal,
        select,
        clear,
        muteAll,
        undo,
        redo,
        press
    };

    static constexpr Command pedal (Action action) noexcept { return { Kind::pedal, (int) action }; }
    /** A press of any pedal of Parameters' numbering, Undo and Redo included: each acts on
        the lane selected when the press runs, after the presses queued before it.
    */
    static constexpr Command pedalAt (int pedal) noexcept { return { Kind::press, pedal }; }
    static constexpr Command select (int lane) noexcept { return { Kind::select, lane }; }
    static constexpr Command clear (int lane) noexcept { return { Kind::clear, lane }; }
    static constexpr Command muteAll() noexcept { return { Kind::muteAll, 0 }; }
    static constexpr Command undo (int lane) noexcept { return { Kind::undo, lane }; }
    static constexpr Command redo (int lane) noexcept { return { Kind::redo, lane }; }

    constexpr Action action() const noexcept { return (Action) value; }
    constexpr int lane() const noexcept { return value; }

    constexpr bool operator== (const Command&) const = default;

    Kind kind = Kind::pedal;

    /** The pedal (an Action's value, or Undo or Redo), or the lane. */
    int value = 0;
};

//==============================================================================
/** A single-producer, single-consumer ring of commands: the message thread posts, the
    audio thread takes them all at the start of a block. It holds one command fewer than
    its size, as AbstractFifo does.
*/
class CommandQueue
{
public:
    static constexpr int size = 128;

    /** Message thread: false when the queue is full. */
    bool post (Command command) noexcept
    {
        const auto scope = fifo.write (1);

        if (scope.blockSize1 < 1)
            return false;

        ring[(size_t) scope.startIndex1] = command;
        return true;
    }

    /** Audio thread: hands every waiting command to `run`, oldest first. */
    template <typename Run>
    void takeAll (Run&& run) noexcept
    {
        fifo.read (fifo.getNumReady()).forEach ([this, &run] (int index)
                                                { run (ring[(size_t) index]); });
    }

    /** Any thread: how many commands wait. */
    int getNumReady() const noexcept { return fifo.getNumReady(); }

private:
    juce::AbstractFifo fifo { size };
    std::array<Command, size> ring {};
};

//==============================================================================
/** The audio thread's side of the pedals: carries out commands on the engine and the
    parameters, turns the pedal parameters' rises and bound MIDI keys into pedal presses,
    and binds a MIDI key to the pedal that waits to learn one.

    Everything here runs on the audio thread, except the learn slot, which the editor sets.
*/
class CommandRunner
{
public:
    /** Commands are refused, with a notice, while the hand-off restores a bank. */
    CommandRunner (LoopEngine& engine, Parameters& parameters, const RestoreHandOff& handOff) noexcept;

    /** Audio thread: carries out one command. */
    void run (Command) noexcept;

    /** Audio thread: presses each pedal whose parameter has risen past one half since the last call. */
    void firePedalEdges() noexcept;

    /** Audio thread: binds the message's key to the pedal waiting to learn one, or else
        presses and releases the pedals bound to it.
    */
    void handleMidi (const juce::MidiMessage& message) noexcept;

    /** The pedal waiting to learn its MIDI key, plus one; 0 when none is. Any thread. */
    int getLearnSlot() const noexcept { return learnSlot.load(); }
    void setLearnSlot (int slot) noexcept { learnSlot.store (slot); }

private:
    /** A MIDI message as a pedal key: its code and whether it presses or releases. */
    struct Key
    {
        int code;
        bool pressed;
    };

    static std::optional<Key> keyOf (const juce::MidiMessage& message) noexcept;

    /** Binds the key to the pedal waiting to learn, unless another pedal owns it; true when bound. */
    bool learn (Key key) noexcept;

    /** Presses every pedal bound to the key on its first press, and releases them. */
    void play (Key key) noexcept;

    bool isBoundToAnotherPedal (int code, int pedal) const noexcept;
    void selectLane (int lane) noexcept;
    void pedal (Action) noexcept;

    /** A pedal of Parameters' numbering: an Action's, or Undo or Redo on the selected lane. */
    void press (int pedal) noexcept;

    /** Undo or redo on a lane, with the knobs a clear's layer gives back. */
    void changeLayer (bool undo, int lane) noexcept;

    /** A clear leaves the lane's knobs as they are; its layer keeps a copy for the undo. */
    void keepKnobs (int lane, LayerSlot& slot) const noexcept;

    /** Swaps a lane's knob values with those a clear's layer keeps, so that each side of
        the clear has its own knobs.
    */
    void exchangeKnobs (int lane, LayerSlot& slot) noexcept;

    LoopEngine& engine;
    Parameters& parameters;
    const RestoreHandOff& handOff;
    std::atomic<int> learnSlot { 0 };
    std::array<bool, Parameters::numPedals> midiDown {};
    std::array<bool, Parameters::numPedals> pedalDown {};

    JUCE_DECLARE_NON_COPYABLE (CommandRunner)
};
