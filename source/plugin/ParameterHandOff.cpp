#include "ParameterHandOff.h"

#include <bit>
#include <cstdint>

ParameterHandOff::ParameterHandOff (juce::AudioProcessorValueTreeState& tree)
{
    const auto& all = tree.processor.getParameters();
    parameters.resize ((size_t) all.size(), nullptr);
    slots = std::make_unique<Slot[]> ((size_t) all.size());

    for (auto* parameter : all)
    {
        auto* const ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        const auto index = (size_t) parameter->getParameterIndex();

        if (ranged == nullptr || index >= parameters.size())
            continue;

        // The tree's raw value to begin with, which holds a default as given, not snapped to
        // the parameter's steps: the audio thread starts from the values the tree starts from.
        parameters[index] = ranged;
        slots[index].value.store (tree.getRawParameterValue (ranged->paramID)->load());
        ranged->addListener (this);
    }
}

ParameterHandOff::~ParameterHandOff()
{
    for (auto* parameter : parameters)
        if (parameter != nullptr)
            parameter->removeListener (this);
}

std::atomic<float>& ParameterHandOff::valueOf (const juce::RangedAudioParameter& parameter) const noexcept
{
    const auto index = (size_t) parameter.getParameterIndex();
    jassert (index < parameters.size() && parameters[index] == &parameter);  // not one of the tree's
    return slots[index].value;
}

void ParameterHandOff::setFromAudio (juce::RangedAudioParameter& parameter, float plainValue) noexcept
{
    const auto index = (size_t) parameter.getParameterIndex();

    // The value as setValueNotifyingHost would leave it, snapped to the parameter's steps.
    parameter.setValue (parameter.convertTo0to1 (plainValue));
    slots[index].engineValue.store (parameter.getValue(), std::memory_order_release);
    follow (index);
    slots[index].pending.store (true, std::memory_order_release);
    anyPending.store (true, std::memory_order_release);
}

void ParameterHandOff::deliver()
{
    // Lowered before the scan: a change marked during it is delivered now or next time.
    if (! anyPending.exchange (false, std::memory_order_acq_rel))
        return;

    for (size_t index = 0; index < parameters.size(); ++index)
    {
        if (! slots[index].pending.exchange (false, std::memory_order_acq_rel))
            continue;

        auto& parameter = *parameters[index];
        const auto value = parameter.getValue();
        slots[index].delivered.store (value, std::memory_order_release);
        parameter.sendValueChangedMessageToListeners (value);
    }
}

void ParameterHandOff::parameterValueChanged (int parameterIndex, float)
{
    if (parameterIndex < 0 || (size_t) parameterIndex >= parameters.size() || parameters[(size_t) parameterIndex] == nullptr)
        return;

    if (! undoEcho ((size_t) parameterIndex))
        follow ((size_t) parameterIndex);
}

bool ParameterHandOff::undoEcho (size_t index) noexcept
{
    auto& slot = slots[index];
    auto& parameter = *parameters[index];

    if (! slot.pending.load (std::memory_order_acquire))
        return false;

    const auto now = parameter.getValue();
    const auto delivered = slot.delivered.load (std::memory_order_acquire);
    const auto engine = slot.engineValue.load (std::memory_order_acquire);

    if (! (now == delivered) || now == engine)
        return false;

    // Taken back once: the same value again is the host's own.
    slot.delivered.store (std::numeric_limits<float>::quiet_NaN(), std::memory_order_release);
    parameter.setValue (engine);
    follow (index);
    return true;
}

void ParameterHandOff::follow (size_t index) noexcept
{
    const auto& parameter = *parameters[index];
    auto& slot = slots[index].value;
    auto normalised = parameter.getValue();

    // Every writer sets the parameter first and its slot after, so a slot stored with a value
    // the parameter no longer holds is stored again; a few rounds settle any race.
    for (int round = 0; round < 4; ++round)
    {
        slot.store (parameter.convertFrom0to1 (normalised), std::memory_order_release);
        const auto now = parameter.getValue();

        if (std::bit_cast<std::uint32_t> (now) == std::bit_cast<std::uint32_t> (normalised))
            return;

        normalised = now;
    }
}
