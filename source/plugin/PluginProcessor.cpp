#include "PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "AudioFiles.h"
#include "FileWriting.h"
#include "ProcessorRender.h"
#include "engine/LaneDsp.h"

#include <algorithm>
#include <cmath>

namespace
{
    /** How many samples of clones one block may copy. */
    constexpr int cloneBudget = 4096;

    /** How often the timer delivers the audio thread's parameter changes, which the window
        shows, and frees what it has retired.
    */
    constexpr int timerHz = 30;
}

/** One run's input, what the engine renders of it, and the output stage's glides. */
struct TorvelProcessor::RunBuffers
{
    static constexpr int size = LoopEngine::maxRun;
    using Channel = std::array<float, size>;

    RunBuffers() noexcept
    {
        for (size_t lane = 0; lane < (size_t) LoopEngine::numLanes; ++lane)
            for (size_t ch = 0; ch < 2; ++ch)
                laneBuffers.lanes[lane][ch] = lanes[lane][ch].data();
    }

    std::array<Channel, 2> input {};
    std::array<std::array<Channel, 2>, LoopEngine::numLanes> lanes {};
    Channel dry {}, gain {}, mix {};
    LoopEngine::LaneOutputs laneBuffers;
};

//==============================================================================
TorvelProcessor::TorvelProcessor()
    : juce::AudioProcessor (buses()),
      parameters (*this, nullptr, "TORVEL", Parameters::layout()),
      runBuffers (std::make_unique<RunBuffers>())
{
    startTimerHz (timerHz);
}

TorvelProcessor::~TorvelProcessor()
{
    stopTimer();
}

void TorvelProcessor::timerCallback()
{
    deliverParameterChanges();
    handOff.freeRetired();
    refillMemory();
}

//==============================================================================
juce::AudioProcessor::BusesProperties TorvelProcessor::buses()
{
    auto properties = BusesProperties()
                          .withInput ("Guitar", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Main mix", juce::AudioChannelSet::stereo(), true);

    for (int lane = 1; lane <= LoopEngine::numLanes; ++lane)
        properties = properties.withOutput ("Loop " + juce::String (lane), juce::AudioChannelSet::stereo(), false);

    return properties;
}

bool TorvelProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainOut = layouts.getMainOutputChannelSet();

    if (mainOut != layouts.getMainInputChannelSet())
        return false;

    if (mainOut != juce::AudioChannelSet::mono() && mainOut != juce::AudioChannelSet::stereo())
        return false;

    for (int bus = 1; bus < layouts.outputBuses.size(); ++bus)
    {
        const auto set = layouts.outputBuses.getReference (bus);

        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }

    return true;
}

//==============================================================================
const juce::String TorvelProcessor::getName() const { return "TORVEL"; }
double TorvelProcessor::getTailLengthSeconds() const { return 4.0; }
bool TorvelProcessor::acceptsMidi() const { return true; }
bool TorvelProcessor::producesMidi() const { return false; }
bool TorvelProcessor::hasEditor() const { return true; }
int TorvelProcessor::getNumPrograms() { return 1; }
int TorvelProcessor::getCurrentProgram() { return 0; }
void TorvelProcessor::setCurrentProgram (int) {}
const juce::String TorvelProcessor::getProgramName (int) { return {}; }
void TorvelProcessor::changeProgramName (int, const juce::String&) {}
void TorvelProcessor::releaseResources() {}

juce::AudioProcessorEditor* TorvelProcessor::createEditor()
{
    return new TorvelEditor (*this);
}

//==============================================================================
void TorvelProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // A restore waits for each lane to go in for a few blocks' time, and no longer.
    if (sampleRate > 0.0)
        restoreWait.store (std::clamp ((int) (3000.0 * std::clamp (samplesPerBlock, 1, 65536) / sampleRate) + 20, 20, 500));

    handOff.prepare (engine, sampleRate, maxLoopSeconds);
    setLatencySamples (0);
}

// The block path: the engine renders a run of samples for every lane, then the output
// stage mixes and saturates the run. Runs end at MIDI events, which can press pedals and
// change the knobs, and at the size of the run buffers.
void TorvelProcessor::renderRuns (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int start, int end) noexcept
{
    for (int j = start; j < end; j += std::min (end - j, (int) RunBuffers::size))
        renderRun (views, targets, laneKnobs, j, std::min (end - j, (int) RunBuffers::size));
}

void TorvelProcessor::renderRun (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int start, int n) noexcept
{
    auto& r = *runBuffers;

    // Copied first: the main output shares its channels with the input.
    for (size_t ch = 0; ch < 2; ++ch)
    {
        const auto* const source = views.input.getReadPointer (ch == 0 ? 0 : views.rightIn) + start;
        std::copy (source, source + n, r.input[ch].data());
    }

    engine.process (r.input[0].data(), r.input[1].data(), n, laneKnobs, r.laneBuffers);
    glideOutputs (targets, n);

    for (size_t ch = 0; ch < 2; ++ch)
        mixRunChannel (views, targets.split, ch, start, n);
}

/** One channel of a run's output stage: the dry input and the lanes into the main mix, and
    each lane with a bus of its own onto that bus, each through the saturator.
*/
void TorvelProcessor::mixRunChannel (BusViews& views, bool split, size_t ch, int start, int n) noexcept
{
    auto& r = *runBuffers;
    auto* const mix = r.mix.data();
    const auto* const gain = r.gain.data();

    for (int i = 0; i < n; ++i)
    {
        const auto x = r.input[ch][(size_t) i];
        mix[i] = (std::isfinite (x) ? x : 0.0f) * r.dry[(size_t) i];
    }

    // A lane with its own bus plays there, and in the main mix too unless split is on.
    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        const auto* const sample = r.lanes[(size_t) lane][ch].data();
        auto& view = views.lanes[(size_t) lane];
        const auto hasBus = view.getNumChannels() > 0;

        if (hasBus && (int) ch < view.getNumChannels())
            LaneDsp::tanhOfProducts (sample, gain, view.getWritePointer ((int) ch) + start, n);

        if (! hasBus || ! split)
            for (int i = 0; i < n; ++i)
                mix[i] += sample[i];
    }

    if ((int) ch < views.main.getNumChannels())
        LaneDsp::tanhOfProducts (mix, gain, views.main.getWritePointer ((int) ch) + start, n);
}

/** The dry and gain glides over a run, one value per sample into the run buffers. */
void TorvelProcessor::glideOutputs (const MixTargets& targets, int n) noexcept
{
    auto& r = *runBuffers;

    for (int i = 0; i < n; ++i)
    {
        smoothedDry += MixTargets::smoothing * (targets.dry - smoothedDry);
        smoothedGain += MixTargets::smoothing * (targets.gain - smoothedGain);
        r.dry[(size_t) i] = smoothedDry;
        r.gain[(size_t) i] = smoothedGain;
    }
}

void TorvelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    render (buffer, midiMessages, &TorvelProcessor::renderRuns);
}

void TorvelProcessor::render (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages, SpanRenderer renderSpan) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    if (engine.getCapacity() == 0)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();

        return;
    }

    takeBlockInputs (buffer.getNumSamples());
    BusViews views (*this, buffer);

    if (views.canPlay())
    {
        views.takeLaneBuses (*this, buffer);

        // Measured before the render overwrites it: the main output shares its channels.
        levels.measure (PeakLevels::Tap::input, views.input, views.rightIn);
        const auto laneKnobs = renderBetweenEvents (views, midiMessages, buffer.getNumSamples(), renderSpan);
        levels.measure (PeakLevels::Tap::output, views.main, views.main.getNumChannels() > 1 ? 1 : 0);
        publish (laneKnobs);
    }

    midiMessages.clear();
}

/** What a block starts from: a waiting restore, the switches, the host's tempo, and the
    commands and pedal presses that came in since the last block.
*/
void TorvelProcessor::takeBlockInputs (int numSamples) noexcept
{
    handOff.takeRestore (engine, Parameters::isOn (params.values.sync));
    readSwitches();
    followHost (numSamples);
    engine.beginBlock (cloneBudget);
    commandQueue.takeAll ([this] (Command c)
                          { commands.run (c); });
    commands.firePedalEdges();
}

/** Renders the block in stretches between MIDI events: an event due at or before a sample
    acts before it, and the knobs are read again after each. Gives the knobs the block ended with.
*/
TorvelProcessor::LaneKnobs TorvelProcessor::renderBetweenEvents (BusViews& views, const juce::MidiBuffer& midiMessages,
                                                                 int numSamples, SpanRenderer renderSpan) noexcept
{
    auto laneKnobs = renderKnobs();
    const auto targets = readMixTargets();
    auto event = midiMessages.cbegin();
    const auto events = midiMessages.cend();

    const auto takeEventsUpTo = [&] (int j)
    {
        for (; event != events && (*event).samplePosition <= j; ++event)
        {
            takeMidi (*event);
            laneKnobs = renderKnobs();
        }
    };

    for (int j = 0, end = 0; j < numSamples; j = end)
    {
        takeEventsUpTo (j);
        end = event != events ? std::min (numSamples, (*event).samplePosition) : numSamples;
        (this->*renderSpan) (views, targets, laneKnobs, j, end);
    }

    return laneKnobs;
}

void TorvelProcessor::takeMidi (const juce::MidiMessageMetadata& metadata) noexcept
{
    // Only short messages can be pedals; longer ones would allocate. A message cut short
    // would read its missing data bytes as zeros.
    if (metadata.numBytes <= 3 && metadata.numBytes >= juce::MidiMessage::getMessageLengthFromFirstByte (metadata.data[0]))
        commands.handleMidi (juce::MidiMessage (metadata.data, metadata.numBytes, metadata.samplePosition));
}

void TorvelProcessor::readSwitches() noexcept
{
    const auto selection = (int) params.values.selected->load (std::memory_order_acquire);
    engine.setSelected (juce::jlimit (0, LoopEngine::numLanes - 1, selection));
    engine.setScene (Parameters::isOn (params.values.scene));
    engine.setLatency (latencyInSamples());
}

int TorvelProcessor::latencyInSamples() const noexcept
{
    if (const auto app = appLatency.load (std::memory_order_acquire); app != noAppLatency)
        return std::max (0, app);

    const auto ms = params.latencyValue->load (std::memory_order_acquire);
    return std::isfinite (ms) ? (int) std::lround (std::clamp (ms, 0.0f, Parameters::maxLatencyMs) * 0.001 * engine.getSampleRate()) : 0;
}

/** The host's bars and position, when its playhead gives a tempo, a time signature and
    a position that make sense at the processor's rate.
*/
std::optional<HostClock::Report> TorvelProcessor::readHostReport (const juce::AudioPlayHead::PositionInfo& position) const noexcept
{
    const auto bpm = position.getBpm();
    const auto signature = position.getTimeSignature();
    const auto ppq = position.getPpqPosition();

    if (! (bpm.hasValue() && signature.hasValue() && ppq.hasValue() && *bpm > 0.0 && signature->numerator > 0 && signature->denominator > 0 && getSampleRate() > 0.0))
        return std::nullopt;

    const auto quartersPerBar = 4.0 * signature->numerator / signature->denominator;

    HostClock::Report report;
    report.samplesPerQuarter = 60.0 / *bpm * getSampleRate();
    report.samplesPerBar = quartersPerBar * report.samplesPerQuarter;
    report.bar = *ppq / quartersPerBar;
    report.beatsPerBar = signature->numerator;
    report.playing = position.getIsPlaying();

    if (const auto sample = position.getTimeInSamples(); sample.hasValue())
    {
        report.hasSample = true;
        report.sample = *sample;
    }

    // The last bar start, when it can be right, places the bar lines where the host draws them
    // (a meter that changed in the song). It must lie within the bar before the position. Some
    // hosts give it as the bar's number times four quarters whatever the meter: a multiple of
    // four quarters off the present meter's bar lines is taken for that, and ignored.
    if (const auto lastBarStart = position.getPpqPositionOfLastBarStart(); lastBarStart.hasValue())
    {
        constexpr auto tick = 1.0 / HostClock::ticksPerQuarter;
        const auto into = *ppq - *lastBarStart;
        const auto offGrid = std::abs (*lastBarStart / quartersPerBar - std::round (*lastBarStart / quartersPerBar)) * quartersPerBar > tick;
        const auto fourQuarters = std::abs (*lastBarStart / 4.0 - std::round (*lastBarStart / 4.0)) * 4.0 <= tick;

        if (into >= -tick && into < quartersPerBar + tick && ! (offGrid && fourQuarters))
            report.bar = std::round (*lastBarStart / quartersPerBar) + into / quartersPerBar;
    }

    if (! (std::isfinite (report.bar) && std::isfinite (report.samplesPerBar)))
        return std::nullopt;

    return report;
}

/** With sync on and Host tempo as its source: the host's bars and position for the engine.
    A block the host says nothing for (an LV2 host reports only changes) carries the last
    position forward. A stopped transport holds the lanes when they follow it; otherwise
    they run on at the last tempo.
*/
void TorvelProcessor::followHost (int numSamples) noexcept
{
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;

    if (auto* const host = getPlayHead())
        position = host->getPosition();

    const auto report = position.hasValue() ? readHostReport (*position) : std::nullopt;

    if (report.has_value())
        hostTempoSeen.store (true, std::memory_order_relaxed);

    const auto hostSource = (int) params.values.syncSource->load (std::memory_order_acquire) == 1;

    if (! (hostSource && Parameters::isOn (params.values.sync)) || ! hostClock.next (report.has_value() ? &*report : nullptr, numSamples))
    {
        if (engine.isFollowingHost())
            engine.leaveHost();

        hostClock.reset();
        hostDisplay.following.store (false, std::memory_order_relaxed);
        return;
    }

    const auto playing = hostClock.isPlaying();
    const auto follow = Parameters::isOn (params.values.followTransport);

    LoopEngine::HostTime time;
    time.samplesPerBar = hostClock.getSamplesPerBar();
    time.bar = hostClock.getBar();
    time.tolerance = hostClock.getTolerance();

    // Held lanes are silent: they wait in place.
    time.reanchor = hostClock.hasBroken() || ! engine.isFollowingHost() || (! playing && follow);

    if (playing || follow || ! engine.isFollowingHost())
        engine.followHost (time, params.knobs());

    if (! playing && follow)
        engine.holdHost();

    hostDisplay.bpm.store ((float) (60.0 * getSampleRate() / hostClock.getSamplesPerQuarter()), std::memory_order_relaxed);
    hostDisplay.bar.store (time.bar, std::memory_order_relaxed);
    hostDisplay.beatsPerBar.store (hostClock.getBeatsPerBar(), std::memory_order_relaxed);
    hostDisplay.following.store (true, std::memory_order_release);
}

/** The knobs as the engine renders them: with a host's tempo, each lane's speed follows it. */
TorvelProcessor::LaneKnobs TorvelProcessor::renderKnobs() const noexcept
{
    auto result = knobs();
    engine.applyHostSpeeds (result);
    return result;
}

TorvelProcessor::MixTargets TorvelProcessor::readMixTargets() const noexcept
{
    return { params.values.dry->load (std::memory_order_acquire),
             std::pow (10.0f, params.values.output->load (std::memory_order_acquire) / 20.0f),
             Parameters::isOn (params.values.split) };
}

void TorvelProcessor::publish (const LaneKnobs& laneKnobs) noexcept
{
    engine.publish();

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        engine.publishMode (lane, laneKnobs[(size_t) lane].mode);
}

//==============================================================================
void TorvelProcessor::setParameterValue (const juce::String& id, float plainValue)
{
    if (auto* parameter = parameters.getParameter (id))
        Parameters::setPlain (*parameter, plainValue);
}

//==============================================================================
void TorvelProcessor::getStateInformation (juce::MemoryBlock& block)
{
    // The tree learns of the audio thread's changes only when they are delivered.
    deliverParameterChanges();
    const auto bank = capture();
    auto state = parameters.copyState();

    // Pedals are stored released, so that reading a state presses nothing.
    for (auto child : state)
        if (child.getProperty ("id").toString().startsWith ("pedal"))
            child.setProperty ("value", false, nullptr);

    StateFormat::write (block, bank, state);
}

void TorvelProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    loadState (data, sizeInBytes);
}

juce::Result TorvelProcessor::loadState (const void* data, int sizeInBytes)
{
    // With blocks running on another thread the bank goes in a lane at a time: this first
    // pass only checks it, keeping no samples, and the lanes are decoded again one by one.
    const auto byLane = handOff.canRestoreByLane (engine);
    auto state = StateFormat::read (data, sizeInBytes, parameters, byLane ? StateFormat::Samples::skip : StateFormat::Samples::keep);

    if (! state.wasAccepted())
    {
        ++rejectedStates;
        return juce::Result::fail (StateFormat::describe (state.refusal));
    }

    // A parameter the state lacks (an older state's) goes to its default: a child without
    // a value is read as the default, where no child at all would leave the parameter as it was.
    auto& tree = state.contents.parameters;

    for (auto* parameter : getParameters())
        if (auto* const ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (! tree.getChildWithProperty ("id", ranged->paramID).isValid())
                tree.appendChild (juce::ValueTree ("PARAM", { { "id", ranged->paramID } }), nullptr);

    // Delivered first, so that the state's values come after the audio thread's: the tree
    // skips a value it believes it already holds.
    deliverParameterChanges();
    parameters.replaceState (tree);

    for (const auto& pedal : params.pedals)
        Parameters::setPlain (pedal.press, 0.0f);

    if (byLane)
    {
        StateFormat::LaneReader reader (data, sizeInBytes);
        const RestoreHandOff::LaneSource lanes { [&reader]
                                                 { return reader.nextLane(); },
                                                 [&reader] (float* into, int count)
                                                 { return reader.read (into, count); } };
        handOff.restoreByLane (engine, *state.contents.bank, lanes, std::chrono::milliseconds (restoreWait.load()));
    }
    else
    {
        handOff.install (engine, std::move (state.contents.bank));
    }

    return juce::Result::ok();
}

juce::Result TorvelProcessor::saveState (const juce::File& file)
{
    juce::MemoryBlock state;
    getStateInformation (state);
    return FileWriting::replaceAtomically (file, state.getData(), state.getSize());
}

juce::Result TorvelProcessor::exportLane (const juce::File& file, int lane)
{
    return AudioFiles::exportLane (file, capture(), lane);
}

void TorvelProcessor::loadAudio (int lane, const juce::File& file, AudioImport::Importer::Done done)
{
    importer.start (file, engine.getSampleRate(), engine.getCapacity(),
                    [this, lane, done = std::move (done)] (AudioImport::Outcome& outcome)
                    {
                        if (outcome.ok())
                            importLane (lane, std::move (outcome.clip), outcome.rate);

                        if (done != nullptr)
                            done (outcome);
                    });
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TorvelProcessor();
}
