#include "StateFormat.h"
#include "XmlGuard.h"
#include "ZlibStream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace
{
    constexpr int stateMagic = ('T' << 24) | ('R' << 16) | ('V' << 8) | '1';
    constexpr int stateEndMarker = ('E' << 24) | ('N' << 16) | ('D' << 8) | '!';
    constexpr int stateVersion = 1;

    // After the end marker, a part the first format's reader never reads: each lane's anchor
    // bar, written only when one is not bar 0.
    constexpr int anchorsTag = ('A' << 24) | ('N' << 16) | ('C' << 8) | 'H';
    constexpr std::int64_t maxAnchorBar = 1 << 30;
    constexpr int minBlockBytes = 8;
    constexpr int maxXmlBytes = 2000000;
    constexpr int maxXmlTags = 1024;
    constexpr double minStateRate = 8000.0;
    constexpr double maxStateRate = 384000.0;
    constexpr auto rootTag = "TORVEL";

    // A snapshot's samples are stored as raw little-endian floats.
    static_assert (sizeof (float) == 4);

    using StateFormat::Refusal;

    // Samples go into the stream as they lie in memory, which must be little-endian.
    static_assert (! juce::ByteOrder::isBigEndian());

    // For fields the compressor reads straight from memory. A negative value keeps its bits: -1 is
    // stored as FF FF FF FF, and readInt() gives -1 back.
    std::uint32_t littleEndian (int value) noexcept
    {
        return juce::ByteOrder::swapIfBigEndian ((std::uint32_t) value);
    }

    /** A lane record's fields before its samples: count, playing flag, clone source. */
    struct LaneHead
    {
        std::uint32_t count = 0;
        std::uint8_t playing = 0;
        std::uint32_t cloneOf = 0;
    };

    /** The header fields in the stream before the parameter text. */
    Refusal readHeader (juce::InputStream& in, LoopEngine::Snapshot& bank)
    {
        // Checked first, since the layout of what follows depends on it. JUCE's readInt() gives 0
        // at the end of a stream, so an empty stream is refused here too.
        if (in.readInt() != stateVersion)
            return Refusal::version;

        bank.sampleRate = in.readDouble();
        bank.syncLength = in.readInt();

        // The finite test is needed because NaN compares false with both bounds and would pass
        // them. The rate must be settled before the next test, which turns it into a limit in
        // samples.
        if (! std::isfinite (bank.sampleRate) || bank.sampleRate < minStateRate || bank.sampleRate > maxStateRate)
            return Refusal::sampleRate;

        if (bank.syncLength < 0 || bank.syncLength > (int) (bank.sampleRate * maxLoopSeconds))
            return Refusal::syncLength;

        return Refusal::none;
    }

    /** The parameter text, checked before it is parsed. */
    Refusal readXml (juce::InputStream& in, std::unique_ptr<juce::XmlElement>& xml)
    {
        const auto xmlSize = in.readInt();

        // Bounded before the allocation below, so a damaged size can't ask for a huge block.
        if (xmlSize < 1 || xmlSize > maxXmlBytes)
            return Refusal::xmlSize;

        juce::MemoryBlock text ((size_t) xmlSize);

        // Fewer bytes than asked for means the stream ended inside the text.
        if (in.read (text.getData(), xmlSize) != xmlSize)
            return Refusal::cutShort;

        const std::string_view view (static_cast<const char*> (text.getData()), (size_t) xmlSize);

        if (XmlGuard::check (view, { (size_t) maxXmlBytes, maxXmlTags }).isNotEmpty())
            return Refusal::unsafeXml;

        // The length is passed because the block has no terminating zero.
        xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (text.getData()), xmlSize));

        if (xml == nullptr || xml->getTagName() != rootTag)
            return Refusal::notParameters;

        return Refusal::none;
    }

    int laneLimit (double sampleRate) noexcept
    {
        return (int) (sampleRate * maxLoopSeconds);
    }

    /** True when `bytes` more could be read; what was read goes into a small buffer. */
    bool passOver (juce::InputStream& in, int bytes)
    {
        std::array<char, 65536> piece;

        while (bytes > 0)
        {
            const auto n = std::min (bytes, (int) piece.size());

            if (in.read (piece.data(), n) != n)
                return false;

            bytes -= n;
        }

        return true;
    }

    /** One lane's record: sample count, playing flag, clone source, then the samples, which
        `samples` says whether to keep.
    */
    Refusal readLane (juce::InputStream& in, int limit, LoopEngine::Clip& clip, StateFormat::Samples samples)
    {
        const auto count = in.readInt();
        clip.playing = in.readByte() != 0;
        clip.cloneOf = in.readInt();

        if (count < 0 || count > limit || clip.cloneOf < -1 || clip.cloneOf >= LoopEngine::numLanes)
            return Refusal::laneRecord;

        const auto bytes = count * (int) sizeof (float);

        if (samples == StateFormat::Samples::skip)
            return passOver (in, bytes) && passOver (in, bytes) ? Refusal::none : Refusal::cutShort;

        clip.left.resize ((size_t) count);
        clip.right.resize ((size_t) count);

        if (count > 0 && (in.read (clip.left.data(), bytes) != bytes || in.read (clip.right.data(), bytes) != bytes))
            return Refusal::cutShort;

        return Refusal::none;
    }

    Refusal readLanes (juce::InputStream& in, LoopEngine::Snapshot& bank, StateFormat::Samples samples)
    {
        for (auto& clip : bank.clips)
            if (const auto why = readLane (in, laneLimit (bank.sampleRate), clip, samples); why != Refusal::none)
                return why;

        return in.readInt() == stateEndMarker ? Refusal::none : Refusal::endMarker;
    }

    /** The anchor bars after the end marker, when the state has them; a state without them
        anchors every loop at bar 0. Anything else there is a later version's, and left alone.
    */
    Refusal readAnchors (juce::InputStream& in, LoopEngine::Snapshot& bank)
    {
        // Past the end of the stream, readInt() gives 0, which is no tag.
        if (in.readInt() != anchorsTag)
            return Refusal::none;

        for (auto& clip : bank.clips)
        {
            std::uint64_t raw = 0;

            if (in.read (&raw, sizeof (raw)) != (int) sizeof (raw))
                return Refusal::cutShort;

            clip.anchorBar = (std::int64_t) juce::ByteOrder::swapIfBigEndian (raw);

            if (clip.anchorBar < -maxAnchorBar || clip.anchorBar > maxAnchorBar)
                return Refusal::anchorBar;
        }

        return Refusal::none;
    }

    /** A stored parameter value, read as JUCE's own parser reads it (leading spaces, a sign,
        the number at the start of the text, 0 when there is none), but without that parser's
        signed overflow on a long exponent. Empty when the number is out of a float's range,
        which the parameters would then convert with undefined behaviour.
    */
    std::optional<double> readStoredValue (const juce::String& text)
    {
        // A copy that lives to the end of the function, because p and end point into it.
        const auto utf8 = text.toStdString();
        const auto* p = utf8.data();
        const auto* const end = p + utf8.size();

        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;

        // The sign is handled here because std::from_chars takes a minus but not a plus. The
        // number is read without it and negated at the end.
        const auto negative = p < end && *p == '-';

        if (p < end && (*p == '-' || *p == '+'))
            ++p;

        double value = 0.0;
        // Stops at the first character that can't belong to the number, so "0.75 dB" gives 0.75,
        // and doesn't depend on the locale.
        const auto [next, error] = std::from_chars (p, end, value);

        // Too small for a double reads as zero, as JUCE reads it; too large is refused.
        if (error == std::errc::result_out_of_range)
        {
            // The same error covers too large and too small, and value is left unset, so the
            // exponent's sign decides: "1e-400" becomes 0, while "1e400" is refused, as is a
            // number without an exponent.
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

        // std::from_chars also accepts "inf" and "nan", which the first test catches. The second
        // catches values that fit a double but not a float, such as 1e39 against a limit of about
        // 3.4e38.
        if (! std::isfinite (value) || std::abs (value) > (double) std::numeric_limits<float>::max())
            return {};

        return negative ? -value : value;
    }

    /** Only the values of parameters we know are kept, as numbers, once per parameter (the
        last one, as the parameters themselves would take it): anything else in the tree
        would be written back into every later state.
    */
    Refusal keepKnownParameters (const juce::XmlElement& xml, const juce::AudioProcessorValueTreeState& known, juce::ValueTree& tree)
    {
        static const juce::Identifier paramType ("PARAM"), idKey ("id"), valueKey ("value");
        // Starts empty with the type of the live state, so only what is added below gets through.
        tree = juce::ValueTree (known.state.getType());

        for (const auto* child : xml.getChildIterator())
        {
            const auto id = child->getStringAttribute (idKey);

            if (child->getTagName() != paramType.toString() || known.getParameter (id) == nullptr)
                continue;

            juce::ValueTree kept (paramType);
            kept.setProperty (idKey, id, nullptr);

            // An entry with no value attribute is kept with its id alone.
            if (child->hasAttribute (valueKey))
            {
                const auto value = readStoredValue (child->getStringAttribute (valueKey));

                // One value out of range refuses the whole block; it isn't skipped or clamped.
                if (! value.has_value())
                    return Refusal::nonFiniteValue;

                kept.setProperty (valueKey, *value, nullptr);
            }

            // An id that comes twice, with 0.2 and then 0.7, ends up once with 0.7. For a first
            // occurrence the lookup gives an invalid tree, and removing that does nothing.
            tree.removeChild (tree.getChildWithProperty (idKey, id), nullptr);
            tree.appendChild (kept, nullptr);
        }

        return Refusal::none;
    }
}

//==============================================================================
juce::String StateFormat::describe (Refusal refusal)
{
    switch (refusal)
    {
        case Refusal::none: return {};
        case Refusal::size: return "it is empty, too short or too large";
        case Refusal::magic: return "it is not a TORVEL state";
        case Refusal::version: return "it was written by a version this one does not know";
        case Refusal::sampleRate: return "its sample rate is out of range";
        case Refusal::syncLength: return "its sync length is out of range";
        case Refusal::xmlSize: return "its parameter text has an impossible size";
        case Refusal::cutShort: return "it was cut short";
        case Refusal::unsafeXml: return "its parameter text is not safe XML";
        case Refusal::notParameters: return "its parameter text is not a TORVEL parameter tree";
        case Refusal::laneRecord: return "a loop's length or clone source is out of range";
        case Refusal::nonFiniteValue: return "a parameter value is not a finite number";
        case Refusal::endMarker: return "it does not end with its end marker";
        case Refusal::anchorBar: return "a loop's bar in the song is out of range";
    }

    return {};
}

void StateFormat::write (juce::MemoryBlock& block, const LoopEngine::Snapshot& bank, const juce::ValueTree& parameters)
{
    const auto xml = parameters.createXml()->toString();
    const auto xmlBytes = (int) xml.getNumBytesAsUTF8();

    juce::MemoryOutputStream head;
    head.writeInt (stateVersion);
    head.writeDouble (bank.sampleRate);
    head.writeInt (bank.syncLength);
    head.writeInt (xmlBytes);
    head.write (xml.toRawUTF8(), (size_t) xmlBytes);

    // The lane records and the samples are compressed where they are, never copied into one
    // payload first.
    std::array<LaneHead, LoopEngine::numLanes> laneHeads {};
    const auto endMarker = littleEndian (stateEndMarker);
    std::vector<ZlibStream::Run> runs { { head.getData(), head.getDataSize() } };

    for (size_t lane = 0; lane < bank.clips.size(); ++lane)
    {
        const auto& clip = bank.clips[lane];
        auto& record = laneHeads[lane];
        record.count = littleEndian ((int) clip.left.size());
        record.playing = clip.playing ? 1 : 0;
        record.cloneOf = littleEndian (clip.cloneOf);

        runs.push_back ({ &record.count, sizeof (record.count) });
        runs.push_back ({ &record.playing, sizeof (record.playing) });
        runs.push_back ({ &record.cloneOf, sizeof (record.cloneOf) });
        runs.push_back ({ clip.left.data(), clip.left.size() * sizeof (float) });
        runs.push_back ({ clip.right.data(), clip.right.size() * sizeof (float) });
    }

    runs.push_back ({ &endMarker, sizeof (endMarker) });

    const auto anchored = std::any_of (bank.clips.begin(), bank.clips.end(), [] (const auto& clip)
                                       { return clip.anchorBar != 0; });
    const auto tag = littleEndian (anchorsTag);
    std::array<std::int64_t, LoopEngine::numLanes> anchors {};

    if (anchored)
    {
        for (size_t lane = 0; lane < bank.clips.size(); ++lane)
            anchors[lane] = (std::int64_t) juce::ByteOrder::swapIfBigEndian ((std::uint64_t) bank.clips[lane].anchorBar);

        runs.push_back ({ &tag, sizeof (tag) });
        runs.push_back ({ anchors.data(), sizeof (anchors) });
    }

    const ZlibStream stream (runs);
    block.reset();
    block.setSize (sizeof (std::uint32_t) + stream.getSize());

    const auto magic = littleEndian (stateMagic);
    std::memcpy (block.getData(), &magic, sizeof (magic));
    stream.copyTo (static_cast<char*> (block.getData()) + sizeof (magic));
}

StateFormat::ReadResult StateFormat::read (const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& known,
                                           Samples samples)
{
    const auto refused = [] (Refusal why)
    { return ReadResult { why, {} }; };

    if (data == nullptr || sizeInBytes < minBlockBytes || (juce::int64) sizeInBytes > maxBytes)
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

    if (const auto why = readLanes (in, *bank, samples); why != Refusal::none)
        return refused (why);

    if (const auto why = readAnchors (in, *bank); why != Refusal::none)
        return refused (why);

    if (const auto why = keepKnownParameters (*xml, known, parameters); why != Refusal::none)
        return refused (why);

    return { Refusal::none, { std::move (bank), std::move (parameters) } };
}

//==============================================================================
StateFormat::LaneReader::LaneReader (const void* data, int sizeInBytes)
    : raw (static_cast<const char*> (data) + 4, (size_t) std::max (0, sizeInBytes - 4), false),
      in (&raw, false, juce::GZIPDecompressorInputStream::zlibFormat)
{
    LoopEngine::Snapshot head;

    if (data == nullptr || sizeInBytes < minBlockBytes || readHeader (in, head) != Refusal::none)
        return;

    const auto xmlSize = in.readInt();
    limit = laneLimit (head.sampleRate);
    good = xmlSize >= 1 && xmlSize <= maxXmlBytes && passOver (in, xmlSize);
}

int StateFormat::LaneReader::nextLane()
{
    good = good && lanesRead < LoopEngine::numLanes && passOver (in, (int) floatsLeft * (int) sizeof (float));

    if (! good)
        return -1;

    ++lanesRead;
    const auto count = in.readInt();
    in.readByte();
    const auto cloneOf = in.readInt();

    good = count >= 0 && count <= limit && cloneOf >= -1 && cloneOf < LoopEngine::numLanes;
    floatsLeft = good ? 2 * (juce::int64) count : 0;
    return good ? count : -1;
}

bool StateFormat::LaneReader::read (float* into, int count)
{
    const auto bytes = count * (int) sizeof (float);

    if (! good || count < 0 || count > floatsLeft || in.read (into, bytes) != bytes)
        return good = false;

    floatsLeft -= count;
    return true;
}
