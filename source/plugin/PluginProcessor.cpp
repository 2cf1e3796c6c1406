#include "PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "AudioFiles.h"
#include "FileWriting.h"
#include "engine/LaneDsp.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr float outputSmoothing = 0.0015f;

    /** How often the timer delivers the audio thread's parameter changes, which the window
        shows, and frees what it has retired.
    */
    constexpr int timerHz = 30;
}

//==============================================================================
/** The block's views of its buses: the input, the main output and each enabled lane output. */
struct TorvelProcessor::BusViews
{
    BusViews (const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer)
        : input (processor.getBusBuffer (buffer, true, 0)),
          main (processor.getBusBuffer (buffer, false, 0)),
          rightIn (input.getNumChannels() != 1 ? 1 : 0)
    {
    }

    bool canPlay() const noexcept   { return main.getNumChannels() > 0 && input.getNumChannels() > 0; }

    /** Views the enabled lane buses and clears them: the host may leave anything in them. */
    void takeLaneBuses (const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer) noexcept
    {
        for (int lane = 0; lane < numLanes; ++lane)
        {
            const auto* bus = processor.getBus (false, lane + 1);

            if (bus != nullptr && bus->getNumberOfChannels() > 0)
            {
                lanes[(size_t) lane] = processor.getBusBuffer (buffer, false, lane + 1);
                lanes[(size_t) lane].clear();
            }
        }
    }

    juce::AudioBuffer<float> input;
    juce::AudioBuffer<float> main;

    /** Empty for a lane whose bus is disabled. */
    std::array<juce::AudioBuffer<float>, numLanes> lanes;

    /** The input channel that feeds the engine's right side: the left one of a mono input. */
    const int rightIn;
};

/** What the output stages glide towards during a block. */
struct TorvelProcessor::MixTargets
{
    float dry;
    float gain;
    bool split;
};

/** One run's input, what the engine renders of it, and the output stage's glides. */
struct TorvelProcessor::RunBuffers
{
    static constexpr int size = LoopEngine::maxRun;
    using Channel = std::array<float, size>;

    RunBuffers() noexcept
    {
        for (size_t lane = 0; lane < (size_t) numLanes; ++lane)
            for (size_t ch = 0; ch < 2; ++ch)
                laneBuffers.lanes[lane][ch] = lanes[lane][ch].data();
    }

    std::array<Channel, 2> input {};
    std::array<std::array<Channel, 2>, numLanes> lanes {};
    Channel dry {}, gain {}, mix {};
    LoopEngine::LaneOutputs laneBuffers;
};

//==============================================================================
TorvelProcessor::TorvelProcessor()
    : juce::AudioProcessor (buses()),
      parameters (*this, nullptr, "TORVEL", layout()),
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
}

//==============================================================================
juce::AudioProcessor::BusesProperties TorvelProcessor::buses()
{
    auto properties = BusesProperties()
                          .withInput ("Guitar", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Main mix", juce::AudioChannelSet::stereo(), true);

    for (int lane = 1; lane <= numLanes; ++lane)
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
const juce::String TorvelProcessor::getName() const                  { return "TORVEL"; }
double TorvelProcessor::getTailLengthSeconds() const                 { return 4.0; }
bool TorvelProcessor::acceptsMidi() const                            { return true; }
bool TorvelProcessor::producesMidi() const                           { return false; }
bool TorvelProcessor::hasEditor() const                              { return true; }
int TorvelProcessor::getNumPrograms()                                { return 1; }
int TorvelProcessor::getCurrentProgram()                             { return 0; }
void TorvelProcessor::setCurrentProgram (int)                        {}
const juce::String TorvelProcessor::getProgramName (int)             { return {}; }
void TorvelProcessor::changeProgramName (int, const juce::String&)   {}
void TorvelProcessor::releaseResources()                             {}

juce::AudioProcessorEditor* TorvelProcessor::createEditor()
{
    return new TorvelEditor (*this);
}

//==============================================================================
void TorvelProcessor::prepareToPlay (double sampleRate, int)
{
    handOff.prepare (engine, sampleRate, maxLoopSeconds);
    setLatencySamples (0);
}

// Inlined into the sample loop, which runs it for every sample.
forcedinline void TorvelProcessor::renderSample (BusViews& views, const MixTargets& targets,
                                                 const std::array<LoopEngine::Knobs, numLanes>& laneKnobs, int j) noexcept
{
    const std::array<float, 2> input { views.input.getSample (0, j), views.input.getSample (views.rightIn, j) };
    const auto frame = engine.processReferenceSample (input, laneKnobs);

    smoothedDry += outputSmoothing * (targets.dry - smoothedDry);
    smoothedGain += outputSmoothing * (targets.gain - smoothedGain);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto x = std::isfinite (input[(size_t) ch]) ? input[(size_t) ch] : 0.0f;
        auto mainMix = x * smoothedDry;

        // A lane with its own bus plays there, and in the main mix too unless split is on.
        for (int lane = 0; lane < numLanes; ++lane)
        {
            const auto sample = frame.lanes[(size_t) lane][(size_t) ch];
            auto& view = views.lanes[(size_t) lane];

            if (view.getNumChannels() > 0)
            {
                if (ch < view.getNumChannels())
                    view.setSample (ch, j, LoopEngine::fastTanh (sample * smoothedGain));

                if (! targets.split)
                    mainMix += sample;
            }
            else
            {
                mainMix += sample;
            }
        }

        if (ch < views.main.getNumChannels())
            views.main.setSample (ch, j, LoopEngine::fastTanh (mainMix * smoothedGain));
    }
}

// The block path: the engine renders a run of samples for every lane, then the output
// stage mixes and saturates the run. Runs end at MIDI events, which can press pedals and
// change the knobs, and at the size of the run buffers.
void TorvelProcessor::renderRun (BusViews& views, const MixTargets& targets,
                                 const std::array<LoopEngine::Knobs, numLanes>& laneKnobs, int start, int n) noexcept
{
    auto& r = *runBuffers;

    // Copied first: the main output shares its channels with the input.
    for (size_t ch = 0; ch < 2; ++ch)
    {
        const auto* const source = views.input.getReadPointer (ch == 0 ? 0 : views.rightIn) + start;
        std::copy (source, source + n, r.input[ch].data());
    }

    engine.process (r.input[0].data(), r.input[1].data(), n, laneKnobs, r.laneBuffers);

    for (int i = 0; i < n; ++i)
    {
        smoothedDry += outputSmoothing * (targets.dry - smoothedDry);
        smoothedGain += outputSmoothing * (targets.gain - smoothedGain);
        r.dry[(size_t) i] = smoothedDry;
        r.gain[(size_t) i] = smoothedGain;
    }

    auto* const mix = r.mix.data();
    const auto* const gain = r.gain.data();

    for (size_t ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < n; ++i)
        {
            const auto x = r.input[ch][(size_t) i];
            mix[i] = (std::isfinite (x) ? x : 0.0f) * r.dry[(size_t) i];
        }

        // A lane with its own bus plays there, and in the main mix too unless split is on.
        for (int lane = 0; lane < numLanes; ++lane)
        {
            const auto* const sample = r.lanes[(size_t) lane][ch].data();
            auto& view = views.lanes[(size_t) lane];
            const auto hasBus = view.getNumChannels() > 0;

            if (hasBus && (int) ch < view.getNumChannels())
                LaneDsp::tanhOfProducts (sample, gain, view.getWritePointer ((int) ch) + start, n);

            if (! hasBus || ! targets.split)
                for (int i = 0; i < n; ++i)
                    mix[i] += sample[i];
        }

        if ((int) ch < views.main.getNumChannels())
            LaneDsp::tanhOfProducts (mix, gain, views.main.getWritePointer ((int) ch) + start, n);
    }
}

void TorvelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    render (buffer, midiMessages, Rendering::runs);
}

void TorvelProcessor::processBlockSampleBySample (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    render (buffer, midiMessages, Rendering::sampleBySample);
}

void TorvelProcessor::render (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages, Rendering rendering) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    if (engine.getCapacity() == 0)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();

        return;
    }

    handOff.takeRestore (engine, Parameters::isOn (params.values.sync));
    readSwitches();
    followHost (buffer.getNumSamples());
    engine.beginBlock (cloneBudget);
    commandQueue.takeAll ([this] (Command c) { command (c); });
    commands.firePedalEdges();

    BusViews views (*this, buffer);

    if (! views.canPlay())
    {
        midiMessages.clear();
        return;
    }

    views.takeLaneBuses (*this, buffer);

    // Measured before the render overwrites it: the main output shares its channels.
    levels.measure (PeakLevels::Tap::input, views.input, views.rightIn);

    auto laneKnobs = renderKnobs();
    const auto targets = readMixTargets();
    const auto numSamples = buffer.getNumSamples();
    auto event = midiMessages.cbegin();
    const auto events = midiMessages.cend();

    // Events due at or before a sample act before it, and the knobs are read again after each.
    const auto takeEventsUpTo = [&] (int j)
    {
        for (; event != events && (*event).samplePosition <= j; ++event)
        {
            takeMidi (*event);
            laneKnobs = renderKnobs();
        }
    };

    if (rendering == Rendering::runs)
    {
        for (int j = 0; j < numSamples;)
        {
            takeEventsUpTo (j);
            const auto end = event != events ? std::min (numSamples, (*event).samplePosition) : numSamples;

            for (; j < end; j += std::min (end - j, (int) RunBuffers::size))
                renderRun (views, targets, laneKnobs, j, std::min (end - j, (int) RunBuffers::size));
        }
    }
    else
    {
        for (int j = 0; j < numSamples; ++j)
        {
            takeEventsUpTo (j);
            renderSample (views, targets, laneKnobs, j);
        }
    }

    levels.measure (PeakLevels::Tap::output, views.main, views.main.getNumChannels() > 1 ? 1 : 0);
    publish (laneKnobs);
    midiMessages.clear();
}

void TorvelProcessor::takeMidi (const juce::MidiMessageMetadata& metadata) noexcept
{
    // Only short messages can be pedals; longer ones would allocate. A message cut short
    // would read its missing data bytes as zeros.
    if (metadata.numBytes <= 3
        && metadata.numBytes >= juce::MidiMessage::getMessageLengthFromFirstByte (metadata.data[0]))
        midi (juce::MidiMessage (metadata.data, metadata.numBytes, metadata.samplePosition));
}

void TorvelProcessor::readSwitches() noexcept
{
    const auto selection = (int) params.values.selected->load (std::memory_order_acquire);
    engine.setSelected (juce::jlimit (0, numLanes - 1, selection));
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

/** With sync on and Host tempo as its source: the host's bars and position for the engine,
    when its playhead gives a tempo, a time signature and a position. A stopped transport
    holds the lanes when they follow it; otherwise they run on at the last tempo.
*/
void TorvelProcessor::followHost (int numSamples) noexcept
{
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;

    if (auto* const host = getPlayHead())
        position = host->getPosition();

    LoopEngine::HostTime time;
    auto valid = false;

    if (position.hasValue())
    {
        const auto bpm = position->getBpm();
        const auto signature = position->getTimeSignature();
        const auto ppq = position->getPpqPosition();

        if (bpm.hasValue() && signature.hasValue() && ppq.hasValue() && *bpm > 0.0
            && signature->numerator > 0 && signature->denominator > 0 && getSampleRate() > 0.0)
        {
            const auto quartersPerBar = 4.0 * signature->numerator / signature->denominator;
            const auto lastBarStart = position->getPpqPositionOfLastBarStart();

            // The last bar start, when given, places the bar lines where the host draws them.
            time.samplesPerBar = quartersPerBar * 60.0 / *bpm * getSampleRate();
            time.bar = lastBarStart.hasValue() ? std::round (*lastBarStart / quartersPerBar) + (*ppq - *lastBarStart) / quartersPerBar
                                               : *ppq / quartersPerBar;
            valid = std::isfinite (time.bar) && std::isfinite (time.samplesPerBar);
        }
    }

    if (valid)
        hostTempoSeen.store (true, std::memory_order_relaxed);

    const auto hostSource = (int) params.values.syncSource->load (std::memory_order_acquire) == 1;

    if (! (valid && hostSource && Parameters::isOn (params.values.sync)))
    {
        if (engine.isFollowingHost())
            engine.leaveHost();

        hostFollow = {};
        return;
    }

    const auto playing = position->getIsPlaying();
    const auto& last = hostFollow;
    const auto expected = last.barLength > 0.0 ? last.bar + last.blockLength / last.barLength : 0.0;
    time.reanchor = ! last.followed || (playing && ! last.playing) || std::abs (time.bar - expected) * time.samplesPerBar > 1.0;

    const auto follow = Parameters::isOn (params.values.followTransport);

    if (playing || follow || ! engine.isFollowingHost())
        engine.followHost (time, params.knobs());

    if (! playing && follow)
        engine.holdHost();

    hostFollow = { true, playing, time.bar, time.samplesPerBar, numSamples };
}

/** The knobs as the engine renders them: with a host's tempo, each lane's speed follows it. */
std::array<LoopEngine::Knobs, TorvelProcessor::numLanes> TorvelProcessor::renderKnobs() const noexcept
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

void TorvelProcessor::publish (const std::array<LoopEngine::Knobs, numLanes>& laneKnobs) noexcept
{
    engine.publish();

    for (int lane = 0; lane < numLanes; ++lane)
        engine.publishMode (lane, laneKnobs[(size_t) lane].mode);
}

//==============================================================================
void TorvelProcessor::set (const juce::String& id, float value)
{
    if (auto* parameter = parameters.getParameter (id))
        Parameters::setPlain (*parameter, value);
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
    auto state = StateFormat::read (data, sizeInBytes, parameters);

    if (! state.wasAccepted())
    {
        ++rejectedStates;
        return juce::Result::fail (StateFormat::describe (state.refusal));
    }

    // A parameter the state lacks (it was written before the parameter existed) goes to
    // its default: a child without a value is read as the default, where no child at all
    // would leave the parameter as it was.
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

    handOff.install (engine, std::move (state.contents.bank));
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
