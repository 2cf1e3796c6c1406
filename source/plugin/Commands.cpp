/*
 * Turns pedal parameter rises, MIDI keys and direct commands into engine operations. All three
 * meet in run, so the refusal during a restore and the range checks apply to them alike.
 * Operations that change the selected lane or swap a lane's knobs also write the matching
 * parameters, which keeps engine and parameters in step. The pedal and MIDI paths each remember
 * which pedals are down, so a held control fires once.
 */
#include "Commands.h"

#include <cmath>

namespace
{
    /** A MIDI note's code: above the 128 controller numbers. */
    constexpr int noteCodeBase = 128;
}

//==============================================================================
CommandRunner::CommandRunner (LoopEngine& engineToRun, Parameters& parametersToUse, const RestoreHandOff& handOffToWatch) noexcept
    : engine (engineToRun),
      parameters (parametersToUse),
      handOff (handOffToWatch)
{
}

void CommandRunner::run (Command c) noexcept
{
    // A command that arrives during a restore is dropped, not kept for later.
    if (handOff.isRestoring())
    {
        engine.setNotice (Notice::working);
        return;
    }

    // The scene setting is handed over before the switch, so the operation below runs with its
    // current value.
    engine.setScene (Parameters::isOn (parameters.values.scene));
    const auto validLane = c.lane() >= 0 && c.lane() < Parameters::numLanes;

    switch (c.kind)
    {
        case Command::Kind::select:
            if (validLane)
                selectLane (c.lane());
            break;

        case Command::Kind::clear:
            // A null slot means there is no layer to hold the knobs, so nothing is copied.
            if (validLane)
                if (auto* const slot = engine.clear (c.lane()))
                    keepKnobs (c.lane(), *slot);
            break;

        case Command::Kind::undo:
        case Command::Kind::redo:
            if (validLane)
                changeLayer (c.kind == Command::Kind::undo, c.lane());
            break;

        case Command::Kind::muteAll:
            engine.muteAll();
            break;

        case Command::Kind::pedal:
            // The range is checked before the value is cast to an Action.
            if (c.value >= 0 && c.value < numActions)
                pedal (c.action());
            break;

        case Command::Kind::press:
            if (c.value >= 0 && c.value < Parameters::numPedals)
                press (c.value);
            break;
    }
}

void CommandRunner::keepKnobs (int lane, LayerSlot& slot) const noexcept
{
    // Both knob loops index the slot by parameter row, so it must have at least that many entries.
    static_assert (Parameters::numLaneParameters <= std::tuple_size_v<LayerSlot>);
    const auto& knobs = parameters.lanes[(size_t) lane];

    for (size_t k = 0; k < (size_t) Parameters::numLaneParameters; ++k)
        slot[k] = knobs.valueAt (k);
}

void CommandRunner::exchangeKnobs (int lane, LayerSlot& slot) noexcept
{
    const auto& knobs = parameters.lanes[(size_t) lane];

    for (size_t k = 0; k < (size_t) Parameters::numLaneParameters; ++k)
    {
        // The slot's value is read before it is overwritten. With 0.3 in the slot and the knob at
        // 0.8, the slot ends with 0.8 and the knob is set to 0.3; the next exchange swaps them
        // back.
        const auto kept = slot[k];
        slot[k] = knobs.valueAt (k);
        parameters.setFromAudio (knobs.parameterAt (k), kept);
    }
}

void CommandRunner::press (int pedal) noexcept
{
    // Undo and Redo are not Actions, so they must branch off before the cast below.
    if (pedal == Parameters::undoPedal || pedal == Parameters::redoPedal)
        changeLayer (pedal == Parameters::undoPedal, engine.getSelected());
    else
        this->pedal ((Action) pedal);
}

void CommandRunner::changeLayer (bool undo, int lane) noexcept
{
    const auto change = undo ? engine.undo (lane) : engine.redo (lane);

    if (change.slot != nullptr)
        exchangeKnobs (lane, *change.slot);
}

void CommandRunner::selectLane (int lane) noexcept
{
    engine.setSelected (lane);
    parameters.setFromAudio (parameters.selected, (float) lane);
}

void CommandRunner::pedal (Action action) noexcept
{
    // Taken before the action runs, since the action may move the selection; `source` goes on
    // referring to the old lane.
    const auto before = engine.getSelected();
    const auto& source = parameters.lanes[(size_t) before];

    // Morph steps the lane's mode parameter, so the host sees and automates it.
    if (action == Action::morph)
    {
        // The last mode, numMorphModes - 1, steps to numMorphModes, which wraps to 0.
        const auto mode = std::fmod (source.valueAt (Parameters::modeRow) + 1.0f, (float) numMorphModes);
        parameters.setFromAudio (source.parameterAt (Parameters::modeRow), mode);
        engine.report (EngineEvent::morphed, before, (int) mode);
        return;
    }

    engine.action (action, Parameters::isOn (parameters.values.sync));
    const auto after = engine.getSelected();

    // A clone starts with its source's knob settings.
    if (action == Action::clone && after != before && after == engine.getCloneTarget())
        for (size_t k = 0; k < (size_t) Parameters::numLaneParameters; ++k)
            parameters.setFromAudio (parameters.lanes[(size_t) after].parameterAt (k), source.valueAt (k));

    parameters.setFromAudio (parameters.selected, (float) after);
}

//==============================================================================
void CommandRunner::firePedalEdges() noexcept
{
    for (size_t k = 0; k < (size_t) Parameters::numPedals; ++k)
    {
        const auto on = Parameters::isOn (parameters.pedals[k].pressValue);

        if (on && ! pedalDown[k])
            run (Command::pedalAt ((int) k));

        // Stored even if run refused the press, so a pedal held through a restore must fall and
        // rise again to fire.
        pedalDown[k] = on;
    }
}

//==============================================================================
void CommandRunner::handleMidi (const juce::MidiMessage& message) noexcept
{
    // A key that has just been learned is not played as well.
    if (const auto key = keyOf (message))
        if (! learn (*key))
            play (*key);
}

std::optional<CommandRunner::Key> CommandRunner::keyOf (const juce::MidiMessage& message) noexcept
{
    // Controller values 1 to 127 count as pressed, 0 as released.
    if (message.isController())
        return Key { message.getControllerNumber(), message.getControllerValue() > 0 };

    // Note 60 becomes code 188, so it can't collide with a controller. A note-on with velocity 0
    // counts as a release.
    if (message.isNoteOnOrOff())
        return Key { noteCodeBase + message.getNoteNumber(), message.isNoteOn() };

    return std::nullopt;
}

bool CommandRunner::learn (Key key) noexcept
{
    const auto slot = learnSlot.load();

    if (slot < 1 || slot > Parameters::numPedals)
        return false;

    const auto learner = slot - 1;

    // The slot stays waiting, and the false result lets the key play the pedal that owns it.
    if (isBoundToAnotherPedal (key.code, learner))
        return false;

    parameters.setFromAudio (parameters.pedals[(size_t) learner].midi, (float) key.code);
    // Records the key's present state, so a key still held after learning does not press its new
    // pedal until it is released and pressed again.
    midiDown[(size_t) learner] = key.pressed;
    learnSlot.store (0);
    return true;
}

bool CommandRunner::isBoundToAnotherPedal (int code, int pedal) const noexcept
{
    for (int j = 0; j < Parameters::numPedals; ++j)
        if (j != pedal && parameters.pedals[(size_t) j].binding() == code)
            return true;

    return false;
}

void CommandRunner::play (Key key) noexcept
{
    for (size_t j = 0; j < (size_t) Parameters::numPedals; ++j)
    {
        if (parameters.pedals[j].binding() != key.code)
            continue;

        // Controller values 0, 40, 90, 0 press the pedal once, at 40.
        if (key.pressed && ! midiDown[j])
            run (Command::pedalAt ((int) j));

        midiDown[j] = key.pressed;
    }
}
