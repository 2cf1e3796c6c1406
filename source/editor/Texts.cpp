/*
 * Builds the sentences and labels that depend on a lane, a mode, a time or a failure; the fixed
 * ones are constants in the header. The functions keep no state, so a text depends on its
 * arguments alone. Lanes come in counted from 0 and are shown from 1. Engine reports enter through
 * eventText(), which reads the report's one value as a notice, a length, a mode, a layer kind or a
 * source lane, depending on the event. Times and ratios are rounded here, for display only.
 */
#include "Texts.h"

#include <algorithm>
#include <cmath>

#include "CardClock.h"
#include "engine/LoopEngine.h"
#include "plugin/AudioImport.h"

namespace
{
    // MIDI binding codes: controllers below this, notes from it on.
    constexpr int firstNoteCode = 128;

    juce::String oneBased (int lane)
    {
        return juce::String (lane + 1);
    }

    const char* layerName (LayerKind kind)
    {
        // A kind outside the enum also ends at "change", so eventText() may cast a report's number
        // without checking it.
        switch (kind)
        {
            case LayerKind::pass: return "overdub";
            case LayerKind::recording: return "recording";
            case LayerKind::clear: return "clear";
            case LayerKind::none:
            default: return "change";
        }
    }
}

//==============================================================================
const char* TorvelTexts::modeName (MorphMode mode)
{
    // The clamp keeps a number cast from a report inside the table: -1 reads as the first mode,
    // one past the end as the last.
    return modes[(size_t) juce::jlimit (0, numMorphModes - 1, (int) mode)];
}

const char* TorvelTexts::noticeText (Notice notice)
{
    return notices[(size_t) juce::jlimit (0, numNotices - 1, (int) notice)];
}

juce::String TorvelTexts::noticeText (Notice notice, int lane)
{
    // The two notices that name their lane are worded here and not taken from the table, so a
    // change of wording has to be made in both places.
    if (notice == Notice::historyFull)
        return "Undo history full on loop " + oneBased (lane) + ".";

    if (notice == Notice::memoryLow)
        return "Memory low on loop " + oneBased (lane) + ". What is recorded is kept; close other programs and try again.";

    // This picks the overload without a lane, so it is a table lookup and no recursion.
    return noticeText (notice);
}

juce::String TorvelTexts::eventText (const EventReport& report, double sampleRate)
{
    // cardTitle() builds the same words separately; change both to rename a loop everywhere.
    const auto loop = "Loop " + oneBased (report.lane);

    switch (report.event)
    {
        // The number is clamped before the cast, so the comparisons in noticeText() see a real
        // notice.
        case EngineEvent::notice: return noticeText ((Notice) juce::jlimit (0, numNotices - 1, report.value), report.lane);
        case EngineEvent::recordingStarted: return loop + " recording. Record or Play closes the phrase.";
        // Here the value is a length in samples: 201600 at 48000 a second reads "4.2 s". The lower
        // limit of 1 keeps a rate of 0 from dividing by zero.
        case EngineEvent::loopClosed: return loop + " closed: " + juce::String ((double) report.value / std::max (sampleRate, 1.0), 1) + " s.";
        case EngineEvent::overdubOn: return loop + ": overdub on.";
        case EngineEvent::overdubOff: return loop + ": overdub off.";
        case EngineEvent::muted: return loop + " muted.";
        case EngineEvent::unmuted: return loop + " playing.";
        case EngineEvent::taken: return loop + " taken: the other loops are muted.";
        case EngineEvent::armed: return loop + " armed for the next boundary. Tap again to cancel.";
        case EngineEvent::cancelled: return loop + ": armed action cancelled.";
        case EngineEvent::morphed: return loop + " morph: " + modeName ((MorphMode) report.value) + ".";
        // The report's lane is the new clone; its value is the source's lane, also counted from 0.
        case EngineEvent::cloneFinished: return loop + " is an independent clone of loop " + oneBased (report.value) + ". Morph it without changing the source.";
        case EngineEvent::allMuted: return "All loops muted.";
        case EngineEvent::undone: return loop + ": " + layerName ((LayerKind) report.value) + " undone.";
        case EngineEvent::redone: return loop + ": " + layerName ((LayerKind) report.value) + " redone.";
        case EngineEvent::none:
        default: break;
    }

    return noticeText (Notice::ready);
}

juce::String TorvelTexts::bankSaved (const juce::File& file)
{
    return "Bank saved: " + file.getFullPathName();
}

juce::String TorvelTexts::bankLoaded (const juce::File& file)
{
    return "Bank loaded: " + file.getFullPathName();
}

juce::String TorvelTexts::clipExported (const juce::File& file)
{
    return "WAV exported: " + file.getFullPathName();
}

juce::String TorvelTexts::audioLoaded (int lane, const juce::String& fileName, double seconds, bool cut, int fileChannels)
{
    auto text = cardTitle (lane) + ": audio loaded: " + fileName + " (" + juce::String (seconds, 1) + " s)";

    // Each addition brings its own leading comma, so the sentence reads right with neither, one or
    // both.
    if (cut)
        text << ", cut to " << juce::String ((int) maxLoopSeconds) << " s";

    if (fileChannels > 2)
        text << ", the first 2 of its " << juce::String (fileChannels) << " channels";

    return text;
}

juce::String TorvelTexts::laneNumber (int lane)
{
    return oneBased (lane).paddedLeft ('0', 2);
}

//==============================================================================
juce::String TorvelTexts::laneTitle (int lane, MorphMode mode)
{
    return "LOOP " + laneNumber (lane) + "   /   " + modeName (mode);
}

juce::String TorvelTexts::laneOrigin (int cloneOf)
{
    // Any negative number means the lane is no clone; 0 is a real source, loop 1.
    return cloneOf < 0 ? juce::String ("ORIGINAL RECORDING") : "INDEPENDENT CLONE OF LOOP " + oneBased (cloneOf);
}

//==============================================================================
juce::String TorvelTexts::cardTitle (int lane)
{
    return "Loop " + oneBased (lane);
}

juce::String TorvelTexts::cardSource (int cloneOf)
{
    return cloneOf < 0 ? juce::String ("LOOP LANE") : "CLONE OF " + oneBased (cloneOf);
}

juce::String TorvelTexts::laneInfo (int length, double sampleRate, MorphMode mode)
{
    // An empty lane has no playing time, so it shows the limit and never reaches the division into
    // seconds.
    if (length <= 0)
        return "30 s MAX";

    const auto seconds = CardClock::playedSeconds (length, sampleRate, mode);
    return juce::String (modeName (mode)) + " / " + juce::String (seconds, 1) + " s";
}

juce::String TorvelTexts::cardClock (double seconds)
{
    // A clock shows the tenths already gone; the margin keeps 2.4 from reading 2.39999.
    const auto tenths = std::floor (std::max (seconds, 0.0) * 10.0 + 1.0e-6);
    // 2.47 seconds are 24.7 tenths, cut to 24, and read "2.4 s". Rounding would show a tenth
    // before it has passed.
    return juce::String (tenths / 10.0, 1) + " s";
}

juce::String TorvelTexts::countdown (double seconds)
{
    // The counterpart of cardClock(): 1.21 seconds are 12.1 tenths, raised to 13, and read "IN 1.3
    // s". The margin is subtracted here, so a wait a hair over 1.3 does not jump to 1.4.
    const auto tenths = std::ceil (std::max (seconds, 0.0) * 10.0 - 1.0e-6);
    return "IN " + juce::String (tenths / 10.0, 1) + " s";
}

juce::String TorvelTexts::hostTime (double bpm, double bar, int beatsPerBar)
{
    // Written as a negated test so that a tempo that is not a number fails it too. At least one
    // beat is needed for the limits below to be in order.
    if (! (bpm > 0.0 && std::isfinite (bpm) && std::isfinite (bar)) || beatsPerBar < 1)
        return {};

    // Bars and beats count from 1, as a host shows them; a position before bar 1 is negative.
    const auto whole = std::floor (bar);
    // With 4 beats, bar 4.5 is whole 4 and beat 2, shown as "5.3". Rounding down also works before
    // the start: -0.25 is whole -1 and beat 3, shown as "0.4". The limit catches a fraction so
    // near 1 that the product rounds up to a full bar.
    const auto beat = juce::jlimit (0, beatsPerBar - 1, (int) std::floor ((bar - whole) * beatsPerBar));
    return juce::String (bpm, 1) + " BPM   " + juce::String ((juce::int64) whole + 1) + "." + juce::String (beat + 1);
}

juce::String TorvelTexts::loopBars (int bars)
{
    return bars < 1 ? juce::String() : juce::String (bars) + (bars == 1 ? " BAR" : " BARS");
}

juce::String TorvelTexts::loopMultiple (double ratio)
{
    // The negated test also turns away a ratio that is not a number.
    if (! (ratio > 0.0) || ! std::isfinite (ratio))
        return {};

    // CharPointer_UTF8 tells juce::String how to read the two bytes, which together are one
    // character.
    const juce::String times (juce::CharPointer_UTF8 ("\xc3\x97"));
    const auto tenths = std::round (ratio * 10.0);

    // The rounded value is tested, not the ratio: 0.96 becomes 10 tenths and shows as a whole 1,
    // and 2.04 shows as 2.
    if (tenths >= 10.0)
    {
        // tenths is already a whole number, so comparing the remainder with 0 is exact.
        const auto whole = std::fmod (tenths, 10.0) == 0.0;
        return times + (whole ? juce::String ((int) (tenths / 10.0)) : juce::String (tenths / 10.0, 1));
    }

    // Shorter than the period: a half, a third, a quarter... when it is one.
    const auto parts = std::round (1.0 / ratio);

    // 0.34 gives 3 parts, and 0.34 * 3 = 1.02 is within 0.05, so it reads 1/3. 0.3 also gives 3
    // parts, but 0.9 is too far off, so it stays 0.3. "1/1" does not arise: ratios that close to 1
    // were taken above.
    if (std::abs (ratio * parts - 1.0) < 0.05)
        return times + "1/" + juce::String ((int) parts);

    return times + juce::String (std::max (tenths, 1.0) / 10.0, 1);
}

//==============================================================================
juce::String TorvelTexts::pedalNumber (int index)
{
    return "0" + oneBased (index);
}

juce::String TorvelTexts::pedalKeyTooltip (int index)
{
    // Record answers to a second key, so its sentence is written out; its "2" does not follow the
    // index and must be changed by hand if the pedals are reordered.
    return index == (int) Action::record ? "Key 2 or the space bar" : "Key " + oneBased (index);
}

juce::String TorvelTexts::focusHint (int lane)
{
    // The remainder leads from the last lane back to the first: with six lanes, lane 5 reads
    // "FOCUS 6  >  1".
    return "FOCUS " + oneBased (lane) + "  >  " + oneBased ((lane + 1) % LoopEngine::numLanes);
}

juce::String TorvelTexts::morphHint (MorphMode current)
{
    // Clamped before the step, so the index stays in the table; after the last mode comes the
    // first again.
    const auto next = (juce::jlimit (0, numMorphModes - 1, (int) current) + 1) % numMorphModes;
    return "NEXT: " + juce::String (modes[(size_t) next]);
}

juce::String TorvelTexts::midiBinding (int code)
{
    // Notes are tested first because their codes also pass the test for controllers: 188 is note
    // 60, 64 is controller 64, and a negative code is no binding.
    if (code >= firstNoteCode)
        return "MIDI NOTE " + juce::String (code - firstNoteCode);

    if (code >= 0)
        return "MIDI CC " + juce::String (code);

    return "RIGHT CLICK: MIDI LEARN";
}

//==============================================================================
juce::String TorvelTexts::clearTitle (int lane)
{
    return "Clear loop " + oneBased (lane) + "?";
}

juce::String TorvelTexts::clipName (int lane)
{
    return "TORVEL-" + oneBased (lane) + ".wav";
}

juce::String TorvelTexts::zoomChoice (int percent)
{
    return juce::String (percent) + " %";
}

juce::String TorvelTexts::latencyMenu (double totalMs)
{
    return "Latency offset: " + juce::String (totalMs, 1) + " ms";
}

juce::String TorvelTexts::deviceLatency (double inputMs, double outputMs)
{
    // Each figure is rounded by itself, so the parts may not add up to the total: 5.33 and 5.33
    // show as 5.3 each, with 10.7 in all.
    return "Device latency: " + juce::String (inputMs + outputMs, 1) + " ms (input " + juce::String (inputMs, 1) + ", output " + juce::String (outputMs, 1) + ")";
}

juce::String TorvelTexts::latencyChoice (int ms)
{
    // A negative number brings its own minus sign, and 0 gets none.
    return (ms > 0 ? "+" : "") + juce::String (ms) + " ms";
}

juce::String TorvelTexts::bankNotSaved (const juce::String& reason)
{
    // The reason lands in mid-sentence and the full stop is added here, so it should come without
    // one.
    return "The loop bank was not saved: " + reason + ". Any bank already in that file is unchanged.";
}

juce::String TorvelTexts::bankUnreadable (const juce::String& reason)
{
    return "This bank could not be read: " + reason + ". Your current loops were kept.";
}

juce::String TorvelTexts::replaceMessage (const juce::File& file)
{
    return file.getFileName() + " already exists in " + file.getParentDirectory().getFullPathName() + ". Replace it? What it holds now will be lost.";
}

juce::String TorvelTexts::clipNotWritten (const juce::String& reason)
{
    return "The WAV was not written: " + reason + ".";
}

juce::String TorvelTexts::loadAudioTitle (int lane)
{
    return "Load audio into loop " + oneBased (lane);
}

juce::String TorvelTexts::audioNotLoaded (int lane, const juce::String& fileName, AudioImport::Problem problem, const juce::String& detail)
{
    using AudioImport::Problem;

    const auto reason = [problem, &detail]() -> juce::String
    {
        // Puts the detail in brackets after the reason, or leaves the brackets out when there is
        // none.
        const auto because = [&detail] (const char* what)
        { return detail.isEmpty() ? juce::String (what) : juce::String (what) + " (" + detail + ")"; };

        // Only the cases that go through because() show the detail; the others drop it. There is
        // no default, so a compiler can warn when a new Problem has no case.
        switch (problem)
        {
            case Problem::unreadable: return "the file could not be read";
            case Problem::notAudio: return "it is not a WAV or AIFF file TORVEL can read";
            case Problem::empty: return "it holds no audio";
            case Problem::truncated: return because ("the file is cut short: it ends before the audio its header announces");
            case Problem::noEngine: return "the audio is not running";
            case Problem::stopped: return "the loading was stopped";
            case Problem::notAFile: return "it is not a regular file but a folder, a device or a pipe";
            case Problem::tooLarge: return because ("it is too large");
            case Problem::unsupported: return because ("its audio is in a form TORVEL does not read");
            case Problem::damaged: return because ("its header is damaged");
            // The time is taken from the importer's own limit, so the sentence follows it; the
            // division drops any part of a second.
            case Problem::timedOut: return "reading it made no progress for " + juce::String (AudioImport::Importer::defaultStallMilliseconds / 1000) + " seconds, so TORVEL gave up; the next file loads as usual";
            case Problem::none: break;
        }

        // Reached by Problem::none and by a number outside the enum, so the box still gets a whole
        // sentence.
        return "of an unknown problem";
    }();

    return fileName + " was not loaded: " + reason + ". " + cardTitle (lane) + " is unchanged.";
}

//==============================================================================
juce::String TorvelTexts::listeningOn (const juce::StringArray& inputs)
{
    // Only the device names are put in capitals, after joining; the opening words already are.
    return "LISTENING ON: " + inputs.joinIntoString (", ").toUpperCase();
}

juce::String TorvelTexts::cardTooltip (int lane)
{
    return cardTitle (lane) + ": click to select, right-click for clear, export and load; drop a WAV or AIFF to load it";
}
