#pragma once

#include "PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Helpers shared by the state tests, the thread tests, the state fuzzer and the state
// benchmark: a prepared processor driven block by block, deterministic loop banks, and
// a byte-level writer and reader of the plug-in state so that any field can be forged.
namespace torvel::state
{
    constexpr int stateMagic = ('T' << 24) | ('R' << 16) | ('V' << 8) | '1';
    constexpr int stateEndMarker = ('E' << 24) | ('N' << 16) | ('D' << 8) | '!';
    constexpr int stateVersion = 1;
    constexpr int stateCompression = 5;
    constexpr int testBlockSize = 64;
    constexpr double maxLoopSeconds = 30.0;

    //==============================================================================
    /** The processor, prepared and fed silence (or a constant) one block at a time. */
    struct Rig
    {
        explicit Rig (double rate = 48000.0, int blockSize = testBlockSize)
            : buffer (2, blockSize)
        {
            processor.prepareToPlay (rate, blockSize);
        }

        void block (float input = 0.0f)
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), input, buffer.getNumSamples());

            processor.processBlock (buffer, midi);
        }

        void blocks (int count, float input = 0.0f)
        {
            for (int i = 0; i < count; ++i)
                block (input);
        }

        /** Runs blocks until the restore in flight has finished; returns how many ran. */
        int restore (int maxBlocks = 200000)
        {
            int count = 0;

            while ((processor.restoring.load() || processor.pendingPacket.load() != nullptr) && count < maxBlocks)
            {
                block();
                ++count;
            }

            return count;
        }

        /** Installs a snapshot the way the state reader does. */
        void install (LoopEngine::Snapshot snapshot)
        {
            const std::lock_guard<std::mutex> lock (processor.snapshotLock);
            processor.installSnapshot (std::make_shared<const LoopEngine::Snapshot> (std::move (snapshot)));
        }

        void load (const juce::MemoryBlock& state)
        {
            processor.setStateInformation (state.getData(), (int) state.getSize());
        }

        juce::MemoryBlock save()
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            return state;
        }

        juce::String parameterXml()
        {
            return processor.parameters.copyState().toXmlString();
        }

        TorvelProcessor processor;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
    };

    //==============================================================================
    /** A deterministic, barely compressible sample in -1 .. 1, exact in float. */
    inline float patternSample (int lane, int channel, int index) noexcept
    {
        auto h = (std::uint32_t) index * 0x9E3779B1u ^ (std::uint32_t) (lane * 2 + channel + 1) * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        h *= 0x297A2D39u;
        h ^= h >> 15;
        return (float) (h >> 8) / 8388608.0f - 1.0f;
    }

    inline LoopEngine::Clip patternClip (int lane, int count, bool playing = true, int cloneOf = -1)
    {
        LoopEngine::Clip clip;
        clip.left.resize ((size_t) count);
        clip.right.resize ((size_t) count);

        for (int i = 0; i < count; ++i)
        {
            clip.left[(size_t) i] = patternSample (lane, 0, i);
            clip.right[(size_t) i] = patternSample (lane, 1, i);
        }

        clip.playing = playing;
        clip.cloneOf = cloneOf;
        return clip;
    }

    /** A bank whose lane k holds counts[k] pattern samples; odd lanes are muted. */
    inline LoopEngine::Snapshot patternBank (double rate, const std::array<int, LoopEngine::numLanes>& counts, int syncLength)
    {
        LoopEngine::Snapshot bank;
        bank.sampleRate = rate;
        bank.syncLength = syncLength;

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            bank.clips[(size_t) lane] = patternClip (lane, counts[(size_t) lane], lane % 2 == 0);

        return bank;
    }

    //==============================================================================
    /** One lane record as it is stored; the count is written as given, whatever the samples. */
    struct LaneRecord
    {
        int count = 0;
        int playing = 0;
        int cloneOf = -1;
        std::vector<float> left, right;
    };

    /** Where a forged state is cut short. */
    enum class Cut
    {
        none,
        inVersion,
        inSampleRate,
        inXmlSize,
        inXml,
        inLaneHeader,
        inLeftSamples,
        inRightSamples,
        beforeEndMarker,
        inZlibStream
    };

    /** Every field of a plug-in state, so that each can be forged on its own. */
    struct StateFields
    {
        int magic = stateMagic;
        int version = stateVersion;
        double sampleRate = 48000.0;
        int syncLength = 0;
        std::string xml;
        std::optional<int> xmlSize;     // written instead of the text's byte count
        std::array<LaneRecord, LoopEngine::numLanes> lanes {};
        int endMarker = stateEndMarker;
        Cut cut = Cut::none;
        int cutLane = 2;                // the lane whose record a lane cut falls in
        int compression = stateCompression;
    };

    inline LaneRecord recordOf (const LoopEngine::Clip& clip)
    {
        return { (int) clip.left.size(), clip.playing ? 1 : 0, clip.cloneOf, clip.left, clip.right };
    }

    inline StateFields fieldsOf (const LoopEngine::Snapshot& bank, const juce::String& xml)
    {
        StateFields fields;
        fields.sampleRate = bank.sampleRate;
        fields.syncLength = bank.syncLength;
        fields.xml = xml.toStdString();

        for (size_t lane = 0; lane < bank.clips.size(); ++lane)
            fields.lanes[lane] = recordOf (bank.clips[lane]);

        return fields;
    }

    /** The parameter tree of a fresh processor, as the writer prints it. */
    inline juce::String defaultParameterXml()
    {
        TorvelProcessor processor;
        return processor.parameters.copyState().createXml()->toString();
    }

    /** The same tree with one parameter's "value" attribute replaced (or removed when empty). */
    inline juce::String withParameterValue (const juce::String& xml, const juce::String& id, const juce::String& value)
    {
        auto root = juce::parseXML (xml);

        for (auto* child : root->getChildIterator())
        {
            if (child->getStringAttribute ("id") != id)
                continue;

            if (value.isEmpty())
                child->removeAttribute ("value");
            else
                child->setAttribute ("value", value);
        }

        return root->toString();
    }

    /** Writes the fields byte by byte, little-endian, and compresses the payload with zlib. */
    inline juce::MemoryBlock writeState (const StateFields& s)
    {
        juce::MemoryOutputStream payload;
        const auto cutHere = [&s] (Cut where, int lane = -1)
        {
            return s.cut == where && (lane < 0 || lane == s.cutLane);
        };
        const auto halfOf = [&payload] (auto write) { juce::MemoryOutputStream part; write (part); payload.write (part.getData(), part.getDataSize() / 2); };

        [&]
        {
            if (cutHere (Cut::inVersion))
                return halfOf ([&s] (juce::OutputStream& o) { o.writeInt (s.version); });

            payload.writeInt (s.version);

            if (cutHere (Cut::inSampleRate))
                return halfOf ([&s] (juce::OutputStream& o) { o.writeDouble (s.sampleRate); });

            payload.writeDouble (s.sampleRate);
            payload.writeInt (s.syncLength);

            const auto xmlBytes = (int) s.xml.size();

            if (cutHere (Cut::inXmlSize))
                return halfOf ([&] (juce::OutputStream& o) { o.writeInt (s.xmlSize.value_or (xmlBytes)); });

            payload.writeInt (s.xmlSize.value_or (xmlBytes));

            if (cutHere (Cut::inXml))
                return (void) payload.write (s.xml.data(), s.xml.size() / 2);

            payload.write (s.xml.data(), s.xml.size());

            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            {
                const auto& record = s.lanes[(size_t) lane];

                if (cutHere (Cut::inLaneHeader, lane))
                    return halfOf ([&record] (juce::OutputStream& o) { o.writeInt (record.count); o.writeByte ((char) record.playing); o.writeInt (record.cloneOf); });

                payload.writeInt (record.count);
                payload.writeByte ((char) record.playing);
                payload.writeInt (record.cloneOf);

                const auto leftBytes = record.left.size() * sizeof (float);
                const auto rightBytes = record.right.size() * sizeof (float);

                if (cutHere (Cut::inLeftSamples, lane))
                    return (void) payload.write (record.left.data(), leftBytes / 2);

                payload.write (record.left.data(), leftBytes);

                if (cutHere (Cut::inRightSamples, lane))
                    return (void) payload.write (record.right.data(), rightBytes / 2);

                payload.write (record.right.data(), rightBytes);
            }

            if (! cutHere (Cut::beforeEndMarker))
                payload.writeInt (s.endMarker);
        }();

        juce::MemoryBlock block;

        {
            juce::MemoryOutputStream out (block, false);
            out.writeInt (s.magic);

            {
                juce::GZIPCompressorOutputStream zip (out, s.compression);
                zip.write (payload.getData(), payload.getDataSize());
            }
        }

        if (s.cut == Cut::inZlibStream)
            block.setSize (4 + (block.getSize() - 4) / 2);

        return block;
    }

    //==============================================================================
    /** A state block taken apart again; ok is false when it cannot be read completely. */
    struct ParsedState
    {
        bool ok = false;
        int magic = 0;
        int version = 0;
        double sampleRate = 0.0;
        int syncLength = 0;
        juce::String xml;
        LoopEngine::Snapshot bank;
        int endMarker = 0;
    };

    /** An independent reader of the state layout, with no limits of its own. */
    inline ParsedState readState (const juce::MemoryBlock& block)
    {
        ParsedState result;

        if (block.getSize() < 4)
            return result;

        result.magic = (int) juce::ByteOrder::littleEndianInt (block.getData());
        juce::MemoryInputStream raw (static_cast<const char*> (block.getData()) + 4, block.getSize() - 4, false);
        juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);

        result.version = in.readInt();
        result.sampleRate = in.readDouble();
        result.syncLength = in.readInt();
        result.bank.sampleRate = result.sampleRate;
        result.bank.syncLength = result.syncLength;

        const auto xmlSize = in.readInt();

        if (xmlSize < 0)
            return result;

        juce::MemoryBlock text ((size_t) xmlSize);

        if (in.read (text.getData(), xmlSize) != xmlSize)
            return result;

        result.xml = juce::String::fromUTF8 (static_cast<const char*> (text.getData()), xmlSize);

        for (auto& clip : result.bank.clips)
        {
            const auto count = in.readInt();
            clip.playing = in.readByte() != 0;
            clip.cloneOf = in.readInt();

            if (count < 0)
                return result;

            clip.left.resize ((size_t) count);
            clip.right.resize ((size_t) count);
            const auto bytes = count * (int) sizeof (float);

            if (count > 0 && (in.read (clip.left.data(), bytes) != bytes || in.read (clip.right.data(), bytes) != bytes))
                return result;
        }

        result.endMarker = in.readInt();
        result.ok = true;
        return result;
    }

    /** The first index at which two sample runs differ, or -1 when they are equal. */
    inline int firstDifference (const float* a, const float* b, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            if (a[i] != b[i] && ! (std::isnan (a[i]) && std::isnan (b[i])))
                return i;

        return -1;
    }

    /** The first lane whose engine audio or flags differ from the bank's (same rate), or -1. */
    inline int firstLaneDiffering (const LoopEngine& engine, const LoopEngine::Snapshot& bank)
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto& clip = bank.clips[(size_t) lane];
            const auto& track = engine.tracks[(size_t) lane];
            const auto n = (int) clip.left.size();

            if (track.length != n || track.playing != clip.playing || track.cloneOf != clip.cloneOf
                || firstDifference (track.audioL.get(), clip.left.data(), n) >= 0
                || firstDifference (track.audioR.get(), clip.right.data(), n) >= 0)
                return lane;
        }

        return -1;
    }

    /** True when two banks hold the same rate, sync length, flags and samples. */
    inline bool sameBank (const LoopEngine::Snapshot& a, const LoopEngine::Snapshot& b)
    {
        if (a.sampleRate != b.sampleRate || a.syncLength != b.syncLength)
            return false;

        for (size_t lane = 0; lane < a.clips.size(); ++lane)
        {
            const auto& x = a.clips[lane];
            const auto& y = b.clips[lane];

            if (x.playing != y.playing || x.cloneOf != y.cloneOf || x.left != y.left || x.right != y.right)
                return false;
        }

        return true;
    }
}
