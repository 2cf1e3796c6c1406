#pragma once

#include "plugin/StateFormat.h"
#include "plugin/XmlGuard.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

// The state reader as release 0.1.1 and every version up to the parallel writer had it,
// copied here unchanged (JUCE's zlib decompressor, one stream, every limit and refusal),
// so that the compatibility tests check what a new writer writes against the reader that
// earlier versions still run, whatever later happens to StateFormat::read.
namespace torvel::reference
{
    constexpr int stateMagic = ('T' << 24) | ('R' << 16) | ('V' << 8) | '1';
    constexpr int stateEndMarker = ('E' << 24) | ('N' << 16) | ('D' << 8) | '!';
    constexpr int stateVersion = 1;
    constexpr int minBlockBytes = 8;
    constexpr int maxXmlBytes = 2000000;
    constexpr int maxXmlTags = 1024;
    constexpr double minStateRate = 8000.0;
    constexpr double maxStateRate = 384000.0;
    constexpr auto rootTag = "TORVEL";

    // A snapshot's samples are stored as raw little-endian floats.
    static_assert (sizeof (float) == 4);

    using StateFormat::Refusal;

    /** The header fields in the stream before the parameter text. */
    inline Refusal readHeader (juce::InputStream& in, LoopEngine::Snapshot& bank)
    {
        if (in.readInt() != stateVersion)
            return Refusal::version;

        bank.sampleRate = in.readDouble();
        bank.syncLength = in.readInt();

        if (! std::isfinite (bank.sampleRate) || bank.sampleRate < minStateRate || bank.sampleRate > maxStateRate)
            return Refusal::sampleRate;

        if (bank.syncLength < 0 || bank.syncLength > (int) (bank.sampleRate * maxLoopSeconds))
            return Refusal::syncLength;

        return Refusal::none;
    }

    /** The parameter text, checked before it is parsed. */
    inline Refusal readXml (juce::InputStream& in, std::unique_ptr<juce::XmlElement>& xml)
    {
        const auto xmlSize = in.readInt();

        if (xmlSize < 1 || xmlSize > maxXmlBytes)
            return Refusal::xmlSize;

        juce::MemoryBlock text ((size_t) xmlSize);

        if (in.read (text.getData(), xmlSize) != xmlSize)
            return Refusal::cutShort;

        const std::string_view view (static_cast<const char*> (text.getData()), (size_t) xmlSize);

        if (XmlGuard::check (view, { (size_t) maxXmlBytes, maxXmlTags }).isNotEmpty())
            return Refusal::unsafeXml;

        xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (text.getData()), xmlSize));

        if (xml == nullptr || xml->getTagName() != rootTag)
            return Refusal::notParameters;

        return Refusal::none;
    }

    /** Each lane's record: sample count, playing flag, clone source, then the samples. */
    inline Refusal readLanes (juce::InputStream& in, LoopEngine::Snapshot& bank)
    {
        const auto limit = (int) (bank.sampleRate * maxLoopSeconds);

        for (auto& clip : bank.clips)
        {
            const auto count = in.readInt();
            clip.playing = in.readByte() != 0;
            clip.cloneOf = in.readInt();

            if (count < 0 || count > limit || clip.cloneOf < -1 || clip.cloneOf >= LoopEngine::numLanes)
                return Refusal::laneRecord;

            const auto bytes = count * (int) sizeof (float);
            clip.left.resize ((size_t) count);
            clip.right.resize ((size_t) count);

            if (count > 0 && (in.read (clip.left.data(), bytes) != bytes || in.read (clip.right.data(), bytes) != bytes))
                return Refusal::cutShort;
        }

        return in.readInt() == stateEndMarker ? Refusal::none : Refusal::endMarker;
    }

    /** A stored parameter value, read as JUCE's own parser reads it (leading spaces, a sign,
        the number at the start of the text, 0 when there is none), but without that parser's
        signed overflow on a long exponent. Empty when the number is out of a float's range,
        which the parameters would then convert with undefined behaviour.
    */
    inline std::optional<double> readStoredValue (const juce::String& text)
    {
        const auto utf8 = text.toStdString();
        const auto* p = utf8.data();
        const auto* const end = p + utf8.size();

        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;

        const auto negative = p < end && *p == '-';

        if (p < end && (*p == '-' || *p == '+'))
            ++p;

        double value = 0.0;
        const auto [next, error] = std::from_chars (p, end, value);

        // Too small for a double reads as zero, as JUCE reads it; too large is refused.
        if (error == std::errc::result_out_of_range)
        {
            const std::string_view number (p, (size_t) (next - p));
            const auto exponent = number.find_first_of ("eE");

            if (exponent == std::string_view::npos || exponent + 1 >= number.size() || number[exponent + 1] != '-')
                return {};

            value = 0.0;
        }
        else if (error != std::errc())
        {
            value = 0.0;
        }

        if (! std::isfinite (value) || std::abs (value) > (double) std::numeric_limits<float>::max())
            return {};

        return negative ? -value : value;
    }

    /** Only the values of parameters we know are kept, as numbers, once per parameter (the
        last one, as the parameters themselves would take it): anything else in the tree
        would be written back into every later state.
    */
    inline Refusal keepKnownParameters (const juce::XmlElement& xml, const juce::AudioProcessorValueTreeState& known, juce::ValueTree& tree)
    {
        static const juce::Identifier paramType ("PARAM"), idKey ("id"), valueKey ("value");
        tree = juce::ValueTree (known.state.getType());

        for (const auto* child : xml.getChildIterator())
        {
            const auto id = child->getStringAttribute (idKey);

            if (child->getTagName() != paramType.toString() || known.getParameter (id) == nullptr)
                continue;

            juce::ValueTree kept (paramType);
            kept.setProperty (idKey, id, nullptr);

            if (child->hasAttribute (valueKey))
            {
                const auto value = readStoredValue (child->getStringAttribute (valueKey));

                if (! value.has_value())
                    return Refusal::nonFiniteValue;

                kept.setProperty (valueKey, *value, nullptr);
            }

            tree.removeChild (tree.getChildWithProperty (idKey, id), nullptr);
            tree.appendChild (kept, nullptr);
        }

        return Refusal::none;
    }

    /** StateFormat::read as it was. */
    inline StateFormat::ReadResult read (const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& known)
    {
        using StateFormat::ReadResult;
        const auto refused = [] (Refusal why)
        { return ReadResult { why, {} }; };

        if (data == nullptr || sizeInBytes < minBlockBytes || (juce::int64) sizeInBytes > StateFormat::maxBytes)
            return refused (Refusal::size);

        if ((int) juce::ByteOrder::littleEndianInt (data) != stateMagic)
            return refused (Refusal::magic);

        juce::MemoryInputStream raw (static_cast<const char*> (data) + 4, (size_t) sizeInBytes - 4, false);
        juce::GZIPDecompressorInputStream in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat);

        auto bank = std::make_shared<LoopEngine::Snapshot>();
        std::unique_ptr<juce::XmlElement> xml;
        juce::ValueTree parameters;

        if (const auto why = readHeader (in, *bank); why != Refusal::none)
            return refused (why);

        if (const auto why = readXml (in, xml); why != Refusal::none)
            return refused (why);

        if (const auto why = readLanes (in, *bank); why != Refusal::none)
            return refused (why);

        if (const auto why = keepKnownParameters (*xml, known, parameters); why != Refusal::none)
            return refused (why);

        return { Refusal::none, { std::move (bank), std::move (parameters) } };
    }
}
