// libFuzzer target for TorvelProcessor::setStateInformation.
//
// One long-lived, prepared processor takes every input. An accepted state is imported
// through the block callback, written again and must read back; rejected ones must change
// nothing. The custom mutator inflates the zlib payload, mutates that and deflates it again,
// so that mutations reach the checks inside the stream rather than dying in zlib.
//
//   TorvelStateFuzzer -torvel_write_seeds=DIR     writes valid seed states into DIR and exits
//   TorvelStateFuzzer -max_len=65536 -rss_limit_mb=2048 -max_total_time=60 DIR

#include "FuzzSeeds.h"
#include "StateFixtures.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern "C"
{
    size_t LLVMFuzzerMutate (std::uint8_t* data, size_t size, size_t maxSize);
    int LLVMFuzzerInitialize (int* argc, char*** argv);
    int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);
    size_t LLVMFuzzerCustomMutator (std::uint8_t* data, size_t size, size_t maxSize, unsigned int seed);
}

using namespace torvel::state;

namespace
{
    constexpr size_t maxMutatedPayload = 1 << 20;
    constexpr unsigned int rawMutationOneIn = 8;
    constexpr int mutatedCompression = 1;

    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "TorvelStateFuzzer: %s\n", what);
        std::abort();
    }

    /** What a state can change besides the bank: every parameter's value as the host and
        the block callback read it, and the parameter tree the writer prints, node by node.
        Filled in place, so that taking one allocates nothing once the vectors have grown.
    */
    struct ParameterImage
    {
        std::vector<std::uint32_t> values;
        std::vector<std::pair<juce::Identifier, juce::var>> tree;
    };

    // Exact, unlike var's own comparison, which lets doubles differ by an epsilon.
    bool sameValue (const juce::var& a, const juce::var& b)
    {
        if (a.isDouble() && b.isDouble())
            return std::bit_cast<std::uint64_t> ((double) a) == std::bit_cast<std::uint64_t> ((double) b);

        return a.hasSameTypeAs (b) && a.equalsWithSameType (b);
    }

    bool sameTree (const ParameterImage& a, const ParameterImage& b)
    {
        return std::equal (a.tree.begin(), a.tree.end(), b.tree.begin(), b.tree.end(), [] (const auto& x, const auto& y)
                           { return x.first == y.first && sameValue (x.second, y.second); });
    }

    /** Counts every change of the parameter tree: a ValueTree tells the listeners of each
        node above a change, and the tree object itself when it is pointed at another tree.
    */
    struct TreeWatch : juce::ValueTree::Listener
    {
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { ++changes; }
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override { ++changes; }
        void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override { ++changes; }
        void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override { ++changes; }
        void valueTreeRedirected (juce::ValueTree&) override { ++changes; }

        long changes = 0;
    };

    struct Harness
    {
        Harness()
        {
            for (auto* parameter : rig.processor.getParameters())
            {
                auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

                if (ranged == nullptr)
                    fail ("a parameter without an id");

                parameters.push_back ({ ranged, rig.processor.getValueTree().getRawParameterValue (ranged->paramID) });
            }

            rig.processor.getValueTree().state.addListener (&watch);
            takeValues (current);
            takeTree (current);
        }

        void takeValues (ParameterImage& image) const
        {
            image.values.clear();

            for (const auto& [parameter, raw] : parameters)
            {
                image.values.push_back (std::bit_cast<std::uint32_t> (parameter->getValue()));
                image.values.push_back (std::bit_cast<std::uint32_t> (raw->load()));
            }
        }

        void takeTree (ParameterImage& image) const
        {
            image.tree.clear();
            addNode (image, rig.processor.getValueTree().state);
        }

        static void addNode (ParameterImage& image, const juce::ValueTree& node)
        {
            image.tree.emplace_back (node.getType(), node.getNumProperties());

            for (int i = 0; i < node.getNumProperties(); ++i)
            {
                const auto name = node.getPropertyName (i);
                image.tree.emplace_back (name, node.getProperty (name));
            }

            image.tree.emplace_back (juce::Identifier(), node.getNumChildren());

            for (const auto& child : node)
                addNode (image, child);
        }

        /** The tree is compared node by node only when it was touched, which a rejected
            state may do as long as it leaves the same tree behind.
        */
        bool treeUnchangedSince (long changes)
        {
            if (watch.changes == changes)
                return true;

            takeTree (after);
            const auto same = sameTree (after, current);

            // It shares the tree's strings, which the next accepted state may replace.
            after.tree.clear();
            return same;
        }

        juce::ScopedJuceInitialiser_GUI juce;
        Rig rig { 48000.0 };
        std::vector<std::pair<const juce::RangedAudioParameter*, const std::atomic<float>*>> parameters;
        TreeWatch watch;

        // The state as the last accepted input left it. Its tree shares the tree's strings,
        // so it is taken again before an input that replaced the tree ends: otherwise the
        // old tree's strings would be freed an input late, and libFuzzer would take every
        // such input for a leak and run a full leak check on it.
        ParameterImage current, after;
    };

    Harness& harness()
    {
        // Never destroyed: libFuzzer leaves through exit().
        static auto* instance = new Harness();
        return *instance;
    }

    /** Lanes stay within the capacity and hold only finite samples within +-4. */
    void checkEngine (const LoopEngine& engine)
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto view = engine.viewLane (lane);

            if (view.length() < 0 || view.length() > engine.getCapacity())
                fail ("lane length outside the capacity");

            for (int i = 0; i < view.length(); ++i)
            {
                const auto l = view.left()[(size_t) i];
                const auto r = view.right()[(size_t) i];

                if (! (std::abs (l) <= 4.0f && std::abs (r) <= 4.0f))
                    fail ("restored sample not finite or beyond 4.0");
            }
        }
    }

    //==============================================================================
    void writeSeed (const juce::File& dir, const juce::String& name, const juce::MemoryBlock& state)
    {
        if (! dir.getChildFile (name).replaceWithData (state.getData(), state.getSize()))
            fail ("could not write a seed");
    }

    juce::MemoryBlock stateOf (double rate, LoopEngine::Snapshot bank, const std::function<void (TorvelProcessor&)>& settings = {})
    {
        Rig rig (rate);
        rig.install (std::move (bank));
        rig.restore();

        if (settings)
            settings (rig.processor);

        return rig.save();
    }

    void writeSeeds (const juce::File& dir)
    {
        dir.createDirectory();

        Rig fresh;
        writeSeed (dir, "empty-48k", fresh.save());

        auto bank = patternBank (48000.0, { 300, 0, 200, 0, 0, 64 }, 300);
        bank.clips[2].cloneOf = 0;
        writeSeed (dir, "lanes-48k", stateOf (48000.0, bank, [] (TorvelProcessor& p)
                                              {
            p.setParameterValue ("dry", 0.3f);
            p.setParameterValue ("midi2", 64.0f);
            p.setParameterValue ("l3_mode", 4.0f); }));

        writeSeed (dir, "lanes-44k1", stateOf (44100.0, patternBank (44100.0, { 0, 441, 0, 0, 100, 0 }, 441)));
        writeSeed (dir, "lanes-96k", stateOf (96000.0, patternBank (96000.0, { 960, 0, 0, 0, 0, 3 }, 0)));
        writeSeed (dir, "lanes-8k", stateOf (8000.0, patternBank (8000.0, { 80, 80, 80, 80, 80, 80 }, 80)));
        writeSeed (dir, "lanes-384k", stateOf (384000.0, patternBank (384000.0, { 0, 0, 0, 1200, 0, 0 }, 3)));

        // The same payload written byte by byte, stored uncompressed.
        auto fields = fieldsOf (patternBank (48000.0, { 10, 0, 0, 0, 0, 0 }, 10), defaultParameterXml());
        fields.compression = 0;
        writeSeed (dir, "stored-48k", writeState (fields));

        // One parameter element whose tag name holds an overlong UTF-8 form ("\xC1\xB2" for 'r'):
        // a lenient decoder reads it as text, and it was once accepted and written back as
        // invalid UTF-8.
        auto xml = defaultParameterXml().toStdString();
        const auto element = xml.find ("<PARAM id=\"dry\"");
        const auto end = element == std::string::npos ? element : xml.find ("/>", element);

        if (end == std::string::npos)
            fail ("no dry parameter in the default tree");

        xml.replace (element, end + 2 - element, "<PAR\xC1\xB2 id=\"dry\" value=\"0.5\"/>");
        // Set as bytes: a juce::String would decode the overlong form into a plain 'r'.
        auto overlong = fieldsOf (patternBank (48000.0, { 0, 32, 0, 0, 0, 0 }, 32), {});
        overlong.xml = xml;
        writeSeed (dir, "overlong-tag-48k", writeState (overlong));

        // A value whose exponent overflowed JUCE's number parser.
        const auto longExponent = withParameterValue (defaultParameterXml(), "dry", "1E9999999999");
        writeSeed (dir, "long-exponent-48k", writeState (fieldsOf (patternBank (48000.0, { 16, 0, 0, 0, 0, 0 }, 16), longExponent)));

        // A character reference whose number overflowed JUCE's parser, which then read past
        // the end of what it had decoded.
        auto hugeReference = defaultParameterXml().toStdString();
        hugeReference.insert (hugeReference.rfind ("</TORVEL>"), "<X v=\"&#x40000000715255737;\"/>");
        writeSeed (dir, "huge-reference-48k", writeState (fieldsOf (patternBank (48000.0, { 0, 16, 0, 0, 0, 0 }, 16), juce::String (hugeReference))));
    }

    //==============================================================================
    bool inflatePayload (const std::uint8_t* data, size_t size, juce::MemoryBlock& payload)
    {
        juce::MemoryInputStream raw (data + 4, size - 4, false);
        juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);
        juce::MemoryOutputStream out (payload, false);
        std::array<char, 16384> chunk;

        for (;;)
        {
            const auto n = in.read (chunk.data(), (int) chunk.size());

            if (n <= 0)
                break;

            if (out.getDataSize() + (size_t) n > maxMutatedPayload)
                return false;

            out.write (chunk.data(), (size_t) n);
        }

        out.flush();
        return payload.getSize() > 0;
    }
}

//==============================================================================
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harness();
    FuzzSeeds::writeIfAsked (*argc, *argv, writeSeeds);

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& h = harness();
    auto& rig = h.rig;
    auto& p = rig.processor;

    const auto rejected = p.getRejectedStates();
    const auto held = p.getRestoreHandOff().getHeldSnapshot();
    const auto treeChanges = h.watch.changes;

    // The parser puts every tag and attribute name it meets into JUCE's global string pool,
    // which keeps them until its next collection. An input that brings a new name would end
    // with more allocations than frees, and libFuzzer would run it again to look for a leak.
    const struct CollectNames
    {
        ~CollectNames() { juce::StringPool::getGlobalPool().garbageCollect(); }
    } collectNames;

    p.setStateInformation (data, (int) size);

    if (p.getRejectedStates() != rejected)
    {
        h.takeValues (h.after);

        if (h.after.values != h.current.values || p.getRestoreHandOff().getHeldSnapshot() != held || ! h.treeUnchangedSince (treeChanges))
            fail ("a rejected state changed the processor");

        return 0;
    }

    rig.restore();
    checkEngine (p.getEngine());

    // Whatever was accepted and imported must be written as a state that reads back: the
    // reader keeps each known parameter once, as a number, so what it wrote stays within
    // every limit.
    const auto again = rig.save();
    p.setStateInformation (again.getData(), (int) again.getSize());

    if (p.getRejectedStates() != rejected)
        fail ("a state written after an accepted one was rejected");

    rig.restore();
    p.timerCallback();
    h.takeValues (h.current);
    h.takeTree (h.current);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator (std::uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    juce::MemoryBlock payload;

    if (seed % rawMutationOneIn == 0 || size < 8 || ! inflatePayload (data, size, payload))
        return LLVMFuzzerMutate (data, size, maxSize);

    const auto used = payload.getSize();
    payload.setSize (std::min (maxMutatedPayload, used + maxSize), true);
    const auto mutated = LLVMFuzzerMutate (static_cast<std::uint8_t*> (payload.getData()), used, payload.getSize());

    juce::MemoryBlock block;

    {
        juce::MemoryOutputStream out (block, false);
        out.write (data, 4);
        juce::GZIPCompressorOutputStream zip (out, mutatedCompression);
        zip.write (payload.getData(), mutated);
    }

    if (block.getSize() > maxSize)
        return LLVMFuzzerMutate (data, size, maxSize);

    std::memcpy (data, block.getData(), block.getSize());
    return block.getSize();
}
