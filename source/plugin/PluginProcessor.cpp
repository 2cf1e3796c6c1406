#include "PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "FileWriting.h"
#include "XmlGuard.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace
{
    constexpr int stateMagic = ('T' << 24) | ('R' << 16) | ('V' << 8) | '1';
    constexpr int stateEndMarker = ('E' << 24) | ('N' << 16) | ('D' << 8) | '!';
    constexpr int stateVersion = 1;
    constexpr int stateCompression = 5;
    constexpr int maxXmlBytes = 2000000;
    constexpr double minStateRate = 8000.0;
    constexpr double maxStateRate = 384000.0;
    constexpr float outputSmoothing = 0.0015f;

    bool isOn (const std::atomic<float>* value) noexcept
    {
        return value->load (std::memory_order_acquire) > 0.5f;
    }

    // A snapshot's samples are stored as raw little-endian floats.
    static_assert (sizeof (float) == 4);
}

//==============================================================================
TorvelProcessor::TorvelProcessor()
    : juce::AudioProcessor (buses()),
      parameters (*this, nullptr, "TORVEL", layout())
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        for (int k = 0; k < numKnobs; ++k)
        {
            const auto id = laneID (lane, laneStems[(size_t) k]);
            laneParams[(size_t) lane][(size_t) k] = parameters.getParameter (id);
            laneValues[(size_t) lane][(size_t) k] = parameters.getRawParameterValue (id);
        }
    }

    for (int k = 0; k < numPedals; ++k)
    {
        midiParams[(size_t) k] = parameters.getParameter ("midi" + juce::String (k));
        midiValues[(size_t) k] = parameters.getRawParameterValue ("midi" + juce::String (k));
        pedalValues[(size_t) k] = parameters.getRawParameterValue ("pedal" + juce::String (k));
    }

    selectedParam = parameters.getParameter ("selected");
    selectedValue = parameters.getRawParameterValue ("selected");
    syncValue = parameters.getRawParameterValue ("sync");
    sceneValue = parameters.getRawParameterValue ("scene");
    splitValue = parameters.getRawParameterValue ("split");
    dryValue = parameters.getRawParameterValue ("dry");
    outputValue = parameters.getRawParameterValue ("output");

    smoothedDry = 1.0f;
    smoothedGain = 0.5f;

    startTimerHz (5);
}

TorvelProcessor::~TorvelProcessor()
{
    stopTimer();
    delete pendingPacket.exchange (nullptr);
    delete activePacket;
    activePacket = nullptr;
    timerCallback();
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
juce::String TorvelProcessor::laneID (int lane, const char* stem)
{
    return "l" + juce::String (lane + 1) + "_" + stem;
}

juce::AudioProcessorValueTreeState::ParameterLayout TorvelProcessor::layout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;

    const auto addFloat = [&result] (const juce::String& id, const juce::String& name, float minimum, float maximum, float defaultValue)
    {
        const auto attributes = juce::AudioParameterFloatAttributes()
                                    .withStringFromValueFunction ([] (float value, int) { return juce::String (value, 2); })
                                    .withValueFromStringFunction ([] (const juce::String& text) { return text.getFloatValue(); });

        result.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 },
                                                                 name,
                                                                 juce::NormalisableRange<float> (minimum, maximum, 0.0f, 1.0f, false),
                                                                 defaultValue,
                                                                 attributes));
    };

    struct LaneFloat { const char* stem; const char* caption; float minimum, maximum, defaultValue; };
    static constexpr LaneFloat laneFloats[]
    {
        { "rate",  "Rate",   0.25f, 2.0f,  1.0f },
        { "slice", "Motion", 0.0f,  1.0f,  0.35f },
        { "dirt",  "Dirt",   0.0f,  1.0f,  0.0f },
        { "echo",  "Echo",   0.0f,  0.85f, 0.0f },
        { "tone",  "Tone",   0.0f,  1.0f,  0.85f },
        { "level", "Level",  0.0f,  1.5f,  0.8f },
        { "pan",   "Pan",   -1.0f,  1.0f,  0.0f },
    };

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto prefix = "Loop " + juce::String (lane + 1) + " ";

        for (const auto& p : laneFloats)
            addFloat (laneID (lane, p.stem), prefix + p.caption, p.minimum, p.maximum, p.defaultValue);

        result.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { laneID (lane, "mode"), 1 },
                                                                  prefix + "Morph",
                                                                  juce::StringArray { "Original", "Reverse", "Half-speed", "Double-speed", "Stutter", "Drift" },
                                                                  0));
    }

    addFloat ("dry", "Live guitar", 0.0f, 1.0f, 1.0f);
    addFloat ("output", "Output (dB)", -24.0f, 6.0f, -6.0f);

    result.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "selected", 1 }, "Selected loop", 0, 5, 0));

    for (const auto* id : { "sync", "scene", "split" })
    {
        const juce::String name (id);
        const auto isSync = name == "sync";
        const auto displayName = isSync ? "Sync to first loop" : (name == "scene" ? "Scene mode" : "Separate outputs");
        result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { name, 1 }, displayName, isSync));
    }

    for (int k = 0; k < numPedals; ++k)
    {
        const juce::String pedalName (pedalNames[(size_t) k]);
        result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "pedal" + juce::String (k), 1 }, pedalName, false));
        result.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "midi" + juce::String (k), 1 }, pedalName + " MIDI", -1, 255, -1));
    }

    return result;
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
    const std::lock_guard<std::mutex> lock (snapshotLock);

    if (engine.capacity < 1 || sampleRate == engine.sampleRate)
    {
        engine.prepare (sampleRate, 30.0);
    }
    else
    {
        // The new rate reallocates every lane: carry the bank over through a restore.
        auto kept = ((restoring.load() || pendingPacket.load() != nullptr) && heldSnapshot != nullptr)
                        ? std::make_shared<const LoopEngine::Snapshot> (*heldSnapshot)
                        : std::make_shared<const LoopEngine::Snapshot> (engine.snapshot());

        delete activePacket;
        activePacket = nullptr;
        delete pendingPacket.exchange (nullptr);

        engine.prepare (sampleRate, 30.0);
        installSnapshot (std::move (kept));
    }

    setLatencySamples (0);
}

//==============================================================================
void TorvelProcessor::takeRestore() noexcept
{
    // An import finishing below may lower the flag after a newer packet has arrived, so it
    // is raised again before the slot is emptied; the message side reads the slot first.
    if (pendingPacket.load() != nullptr)
    {
        restoring.store (true);
        auto* packet = pendingPacket.exchange (nullptr);
        retire (activePacket);
        activePacket = packet;

        engine.reset();
    }

    if (activePacket != nullptr
        && engine.importChunk (*activePacket->snapshot, activePacket->lane, activePacket->position, importBudget))
    {
        retire (activePacket);
        activePacket = nullptr;
        restoring.store (false, std::memory_order_release);

        // A packet that arrived during this import keeps the restore in flight.
        if (pendingPacket.load() != nullptr)
            restoring.store (true);
    }
}

void TorvelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    const juce::ScopedNoDenormals noDenormals;

    if (engine.capacity == 0)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();

        return;
    }

    takeRestore();

    const auto selection = (int) selectedValue->load (std::memory_order_acquire);
    engine.selected.store (juce::jlimit (0, numLanes - 1, selection), std::memory_order_release);
    engine.scene = isOn (sceneValue);

    engine.beginBlock (cloneBudget);

    {
        const auto scope = commandQueue.read (commandQueue.getNumReady());

        for (int i = 0; i < scope.blockSize1; ++i)
            command (commandRing[(size_t) (scope.startIndex1 + i)]);

        for (int i = 0; i < scope.blockSize2; ++i)
            command (commandRing[(size_t) (scope.startIndex2 + i)]);
    }

    for (int k = 0; k < numPedals; ++k)
    {
        const auto on = isOn (pedalValues[(size_t) k]);

        if (on && ! pedalDown[(size_t) k])
            command (Command::pedal ((Action) k));

        pedalDown[(size_t) k] = on;
    }

    auto inBus = getBusBuffer (buffer, true, 0);
    auto mainBus = getBusBuffer (buffer, false, 0);

    if (mainBus.getNumChannels() == 0 || inBus.getNumChannels() == 0)
    {
        midiMessages.clear();
        return;
    }

    std::array<juce::AudioBuffer<float>, numLanes> laneBuses;

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto* bus = getBus (false, lane + 1);

        if (bus != nullptr && bus->getNumberOfChannels() > 0)
        {
            laneBuses[(size_t) lane] = getBusBuffer (buffer, false, lane + 1);
            laneBuses[(size_t) lane].clear();
        }
    }

    auto laneKnobs = knobs();
    const auto dryTarget = dryValue->load (std::memory_order_acquire);
    const auto gainTarget = std::pow (10.0f, outputValue->load (std::memory_order_acquire) / 20.0f);
    const auto split = isOn (splitValue);
    const auto rightIn = inBus.getNumChannels() != 1 ? 1 : 0;
    const auto numSamples = buffer.getNumSamples();

    auto event = midiMessages.cbegin();
    const auto events = midiMessages.cend();

    for (int j = 0; j < numSamples; ++j)
    {
        for (; event != events && (*event).samplePosition <= j; ++event)
        {
            const auto metadata = *event;

            // Only short messages can be pedals; longer ones would allocate. A message cut
            // short would read its missing data bytes as zeros.
            if (metadata.numBytes <= 3
                && metadata.numBytes >= juce::MidiMessage::getMessageLengthFromFirstByte (metadata.data[0]))
                midi (juce::MidiMessage (metadata.data, metadata.numBytes, metadata.samplePosition));

            laneKnobs = knobs();
        }

        const std::array<float, 2> input { inBus.getSample (0, j), inBus.getSample (rightIn, j) };
        const auto frame = engine.process (input, laneKnobs);

        smoothedDry += outputSmoothing * (dryTarget - smoothedDry);
        smoothedGain += outputSmoothing * (gainTarget - smoothedGain);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto x = std::isfinite (input[(size_t) ch]) ? input[(size_t) ch] : 0.0f;
            auto mainMix = x * smoothedDry;

            for (int lane = 0; lane < numLanes; ++lane)
            {
                const auto sample = frame.lanes[(size_t) lane][(size_t) ch];
                auto& view = laneBuses[(size_t) lane];

                if (view.getNumChannels() > 0)
                {
                    if (ch < view.getNumChannels())
                        view.setSample (ch, j, LoopEngine::fastTanh (sample * smoothedGain));

                    if (! split)
                        mainMix += sample;
                }
                else
                {
                    mainMix += sample;
                }
            }

            if (ch < mainBus.getNumChannels())
                mainBus.setSample (ch, j, LoopEngine::fastTanh (mainMix * smoothedGain));
        }
    }

    engine.publish();

    for (int lane = 0; lane < numLanes; ++lane)
        engine.status[(size_t) lane].mode.store (laneKnobs[(size_t) lane].mode, std::memory_order_release);

    midiMessages.clear();
}

//==============================================================================
bool TorvelProcessor::enqueue (Command c)
{
    const auto scope = commandQueue.write (1);

    if (scope.blockSize1 < 1)
        return false;

    commandRing[(size_t) scope.startIndex1] = c;
    return true;
}

void TorvelProcessor::setPlain (juce::RangedAudioParameter& parameter, float value)
{
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}

void TorvelProcessor::set (const juce::String& id, float value)
{
    if (auto* parameter = parameters.getParameter (id))
        setPlain (*parameter, value);
}

void TorvelProcessor::command (Command c) noexcept
{
    if (restoring.load())
    {
        engine.notice.store (Notice::working);
        return;
    }

    engine.scene = isOn (sceneValue);
    const auto validLane = c.lane() >= 0 && c.lane() < numLanes;

    switch (c.kind)
    {
        case Command::Kind::select:
            if (validLane)
                selectLane (c.lane());
            break;

        case Command::Kind::clear:
            if (validLane)
                engine.clear (c.lane());
            break;

        case Command::Kind::muteAll:
            engine.muteAll();
            break;

        case Command::Kind::pedal:
            if (c.value >= 0 && c.value < numPedals)
                pedal (c.action());
            break;
    }
}

void TorvelProcessor::selectLane (int lane) noexcept
{
    engine.selected.store (lane);
    setPlain (*selectedParam, (float) lane);
}

void TorvelProcessor::pedal (Action action) noexcept
{
    const auto before = engine.selected.load();

    // Morph steps the lane's mode parameter, so the host sees and automates it.
    if (action == Action::morph)
    {
        const auto mode = std::fmod (laneValues[(size_t) before][modeSlot]->load() + 1.0f, (float) numMorphModes);
        setPlain (*laneParams[(size_t) before][modeSlot], mode);
        return;
    }

    engine.action (action, isOn (syncValue));
    const auto after = engine.selected.load();

    // A clone starts with its source's knob settings.
    if (action == Action::clone && after != before && after == engine.cloneTarget)
        for (int k = 0; k < numKnobs; ++k)
            setPlain (*laneParams[(size_t) after][(size_t) k], laneValues[(size_t) before][(size_t) k]->load());

    setPlain (*selectedParam, (float) after);
}

std::array<LoopEngine::Knobs, TorvelProcessor::numLanes> TorvelProcessor::knobs() const noexcept
{
    std::array<LoopEngine::Knobs, numLanes> result;

    for (size_t lane = 0; lane < (size_t) numLanes; ++lane)
    {
        const auto& v = laneValues[lane];
        auto& k = result[lane];
        k.rate = v[0]->load();
        k.motion = v[1]->load();
        k.dirt = v[2]->load();
        k.echo = v[3]->load();
        k.tone = v[4]->load();
        k.level = v[5]->load();
        k.pan = v[6]->load();
        k.mode = toMorphMode ((int) v[modeSlot]->load());
    }

    return result;
}

//==============================================================================
void TorvelProcessor::midi (const juce::MidiMessage& message) noexcept
{
    int code = -1;
    bool pressed = false;

    if (message.isController())
    {
        code = message.getControllerNumber();
        pressed = message.getControllerValue() > 0;
    }
    else if (message.isNoteOnOrOff())
    {
        code = 128 + message.getNoteNumber();
        pressed = message.isNoteOn();
    }
    else
    {
        return;
    }

    const auto binding = [this] (int pedal) { return (int) midiValues[(size_t) pedal]->load(); };
    const auto slot = learnSlot.load();

    if (slot >= 1 && slot <= numPedals)
    {
        const auto learner = slot - 1;
        bool ownedElsewhere = false;

        for (int j = 0; j < numPedals; ++j)
            if (j != learner && binding (j) == code)
                ownedElsewhere = true;

        if (! ownedElsewhere)
        {
            setPlain (*midiParams[(size_t) learner], (float) code);
            midiDown[(size_t) learner] = pressed;
            learnSlot.store (0);
            return;
        }
    }

    for (int j = 0; j < numPedals; ++j)
    {
        if (binding (j) != code)
            continue;

        if (pressed)
        {
            if (! midiDown[(size_t) j])
                command (Command::pedal ((Action) j));

            midiDown[(size_t) j] = true;
        }
        else
        {
            midiDown[(size_t) j] = false;
        }
    }
}

//==============================================================================
LoopEngine::Snapshot TorvelProcessor::capture()
{
    const std::lock_guard<std::mutex> lock (snapshotLock);

    // A packet still in the slot is a restore in flight even when the flag reads false.
    const auto waiting = pendingPacket.load() != nullptr;

    if ((waiting || restoring.load()) && heldSnapshot != nullptr)
        return *heldSnapshot;

    return engine.snapshot();
}

void TorvelProcessor::installSnapshot (std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    auto* packet = new RestorePacket { snapshot, 0, 0, nullptr };
    heldSnapshot = std::move (snapshot);
    restoring.store (true);

    // A packet still in the slot was never seen by the audio thread.
    delete pendingPacket.exchange (packet);
}

void TorvelProcessor::retire (RestorePacket* packet) noexcept
{
    if (packet == nullptr)
        return;

    auto* head = retiredPackets.load();

    do
    {
        packet->next = head;
    }
    while (! retiredPackets.compare_exchange_weak (head, packet));
}

void TorvelProcessor::timerCallback()
{
    for (auto* packet = retiredPackets.exchange (nullptr); packet != nullptr;)
    {
        auto* next = packet->next;
        delete packet;
        packet = next;
    }

    const std::lock_guard<std::mutex> lock (snapshotLock);
    const auto waiting = pendingPacket.load() != nullptr;

    if (! waiting && ! restoring.load())
        heldSnapshot.reset();
}

//==============================================================================
void TorvelProcessor::getStateInformation (juce::MemoryBlock& block)
{
    const auto bank = capture();

    auto state = parameters.copyState();

    for (auto child : state)
        if (child.getProperty ("id").toString().startsWith ("pedal"))
            child.setProperty ("value", false, nullptr);

    const auto xml = state.createXml()->toString();
    const auto xmlBytes = (int) xml.getNumBytesAsUTF8();

    juce::MemoryOutputStream out (block, false);
    out.writeInt (stateMagic);

    {
        juce::GZIPCompressorOutputStream zip (out, stateCompression);
        zip.writeInt (stateVersion);
        zip.writeDouble (bank.sampleRate);
        zip.writeInt (bank.syncLength);
        zip.writeInt (xmlBytes);
        zip.write (xml.toRawUTF8(), (size_t) xmlBytes);

        for (const auto& clip : bank.clips)
        {
            zip.writeInt ((int) clip.left.size());
            zip.writeByte (clip.playing ? 1 : 0);
            zip.writeInt (clip.cloneOf);

            if (! clip.left.empty())
            {
                zip.write (clip.left.data(), clip.left.size() * sizeof (float));
                zip.write (clip.right.data(), clip.right.size() * sizeof (float));
            }
        }

        zip.writeInt (stateEndMarker);
    }

    out.flush();
}

void TorvelProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto reject = [this] { ++rejectedStates; };

    if (data == nullptr || sizeInBytes < 8 || (juce::int64) sizeInBytes > maxStateBytes)
        return reject();

    if ((int) juce::ByteOrder::littleEndianInt (data) != stateMagic)
        return reject();

    juce::MemoryInputStream raw (static_cast<const char*> (data) + 4, (size_t) sizeInBytes - 4, false);
    juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);

    if (in.readInt() != stateVersion)
        return reject();

    auto bank = std::make_shared<LoopEngine::Snapshot>();
    bank->sampleRate = in.readDouble();
    bank->syncLength = in.readInt();

    if (! std::isfinite (bank->sampleRate) || bank->sampleRate < minStateRate || bank->sampleRate > maxStateRate
        || bank->syncLength < 0)
        return reject();

    const auto limit = (int) (bank->sampleRate * 30.0);

    if (bank->syncLength > limit)
        return reject();

    const auto xmlSize = in.readInt();

    if (xmlSize < 1 || xmlSize > maxXmlBytes)
        return reject();

    juce::MemoryBlock xmlText ((size_t) xmlSize);

    if (in.read (xmlText.getData(), xmlSize) != xmlSize)
        return reject();

    constexpr int maxXmlTags = 1024;
    const std::string_view text (static_cast<const char*> (xmlText.getData()), (size_t) xmlSize);

    if (XmlGuard::check (text, { (size_t) maxXmlBytes, maxXmlTags }).isNotEmpty())
        return reject();

    const auto xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (xmlText.getData()), xmlSize));

    if (xml == nullptr || xml->getTagName() != "TORVEL")
        return reject();

    for (auto& clip : bank->clips)
    {
        const auto count = in.readInt();
        clip.playing = in.readByte() != 0;
        clip.cloneOf = in.readInt();

        if (count < 0 || count > limit || clip.cloneOf < -1 || clip.cloneOf >= numLanes)
            return reject();

        const auto bytes = count * (int) sizeof (float);
        clip.left.resize ((size_t) count);
        clip.right.resize ((size_t) count);

        if (count > 0 && (in.read (clip.left.data(), bytes) != bytes || in.read (clip.right.data(), bytes) != bytes))
            return reject();
    }

    if (in.readInt() != stateEndMarker)
        return reject();

    // Only the values of parameters we know are kept: anything else in the tree would be
    // written back into every later state.
    juce::ValueTree tree (parameters.state.getType());

    for (const auto& child : juce::ValueTree::fromXml (*xml))
    {
        const auto id = child.getProperty ("id").toString();

        if (! child.hasType ("PARAM") || parameters.getParameter (id) == nullptr)
            continue;

        if (! std::isfinite ((double) child.getProperty ("value")))
            return reject();

        juce::ValueTree kept ("PARAM");
        kept.setProperty ("id", id, nullptr);

        if (child.hasProperty ("value"))
            kept.setProperty ("value", child.getProperty ("value"), nullptr);

        tree.appendChild (kept, nullptr);
    }

    parameters.replaceState (tree);

    for (int k = 0; k < numPedals; ++k)
        set ("pedal" + juce::String (k), 0.0f);

    const std::lock_guard<std::mutex> lock (snapshotLock);
    installSnapshot (std::move (bank));
}

//==============================================================================
juce::Result TorvelProcessor::saveState (const juce::File& file)
{
    juce::MemoryBlock state;
    getStateInformation (state);
    return FileWriting::replaceAtomically (file, state.getData(), state.getSize());
}

juce::Result TorvelProcessor::exportLane (const juce::File& file, int lane)
{
    const auto bank = capture();
    const auto& clip = bank.clips[(size_t) juce::jlimit (0, numLanes - 1, lane)];

    if (clip.left.empty())
        return juce::Result::fail ("loop " + juce::String (lane + 1) + " is empty");

    // The whole file is made in memory first, so a failed write leaves no partial WAV.
    juce::MemoryBlock wav;

    {
        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (wav, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), bank.sampleRate, 2, 24, {}, 0));

        if (writer != nullptr)
            stream.release();   // the writer owns it now

        const float* channels[] { clip.left.data(), clip.right.data() };

        if (writer == nullptr || ! writer->writeFromFloatArrays (channels, 2, (int) clip.left.size()))
            return juce::Result::fail ("the WAV data could not be made");
    }

    return FileWriting::replaceAtomically (file, wav.getData(), wav.getSize());
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TorvelProcessor();
}
