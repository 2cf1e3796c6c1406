/*
 * Checks that what happens to a lane, or is refused, comes out as one small report of event, lane,
 * value and sequence number. A bare EventStore is tested first, for whole fields and for its
 * numbering. The other tests drive an engine and read back only its latest event, so each check
 * has to follow its action before another report replaces it. The sequence number is what
 * separates a fresh report from an old one with the same content. Lanes are counted from 0 in the
 * code and from 1 in the step names.
 */
#include "EngineFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
    constexpr double eventRate = 8000.0;  // a minimum phrase of 200 samples

    // Text for SCOPED_TRACE, so that a failed check on one field shows the whole report. The event
    // appears as its number in the enum.
    std::string describe (const EventReport& r)
    {
        return "event " + std::to_string ((int) r.event) + " lane " + std::to_string (r.lane) + " value " + std::to_string (r.value) + " #" + std::to_string (r.sequence);
    }
}

//==============================================================================
TEST (EngineEvents, StoreKeepsEveryFieldWholeAndNumbersEachReport)
{
    EventStore store;
    EXPECT_EQ (store.latest(), EventReport {});

    struct Case
    {
        EngineEvent event;
        int lane;
        int value;
    };
    // The values go to the edges of what a report must carry: a lane of -1 for no single lane, a
    // negative value, and 11,520,000, which does not fit in 16 bits and would show a field cut
    // short or running into its neighbour.
    const Case cases[] { { EngineEvent::allMuted, -1, 0 },
                         { EngineEvent::loopClosed, 5, 11'520'000 },  // 30 s at 384 kHz
                         { EngineEvent::cancelled, 0, -7 },
                         { EngineEvent::notice, 3, (int) Notice::limit } };

    // The same 16-bit type as the count it follows. It is incremented before each comparison, so
    // the first report is expected to be number 1.
    std::uint16_t number = 0;

    for (const auto& c : cases)
    {
        store.post (c.event, c.lane, c.value);
        const auto r = store.latest();
        SCOPED_TRACE (describe (r));
        EXPECT_EQ (r.event, c.event);
        EXPECT_EQ (r.lane, c.lane);
        EXPECT_EQ (r.value, c.value);
        EXPECT_EQ (r.sequence, ++number);
    }

    // The count wraps; a reader only asks whether a report is another one than it saw.
    for (int i = number; i < 65535; ++i)
        store.post (EngineEvent::muted, 1, 0);

    // The four cases left the count at 4, and 65531 more posts bring it to the largest 16-bit
    // value.
    EXPECT_EQ (store.latest().sequence, 65535);
    store.post (EngineEvent::unmuted, 1, 0);
    // Zero is a number like the rest after the wrap, so it must not be read as no report yet.
    EXPECT_EQ (store.latest().sequence, 0);
    EXPECT_EQ (store.latest().event, EngineEvent::unmuted);
}

TEST (EngineEvents, EachLaneChangeAndRefusalIsTheNewestReport)
{
    auto engine = preparedEngine (eventRate);
    auto& e = *engine;

    // The lane and value are those expected in the report, which need not be the lane acted on:
    // cloning lane 0 is reported on lane 2, where the copy goes.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        EngineEvent event;
        int lane;
        int value = 0;
    };

    // The steps run in order on one engine, and each starts from the state the one before it left,
    // so inserting, removing or moving one changes what later ones should report. For example,
    // lane 2 starts on the boundary, plays 1 sample there and 400 in the next step, and so closes
    // at 401. The phrase of 10 samples is refused because it is under the minimum of 200. Where a
    // step causes several reports, only its last is compared.
    const Step steps[] {
        { "play an empty lane", [&]
          { actOn (e, 0, Action::play); },
          EngineEvent::notice, 0, (int) Notice::empty },
        { "record", [&]
          { actOn (e, 0, Action::record); },
          EngineEvent::recordingStarted, 0 },
        { "close at 3000", [&]
          { runSilence (e, 3000); actOn (e, 0, Action::record); },
          EngineEvent::loopClosed, 0, 3000 },
        { "overdub", [&]
          { actOn (e, 0, Action::record); },
          EngineEvent::overdubOn, 0 },
        { "end overdub", [&]
          { actOn (e, 0, Action::record); },
          EngineEvent::overdubOff, 0 },
        { "mute", [&]
          { actOn (e, 0, Action::play); },
          EngineEvent::muted, 0 },
        { "unmute", [&]
          { actOn (e, 0, Action::play); },
          EngineEvent::unmuted, 0 },
        { "arm lane 2", [&]
          { runSilence (e, 10); actOn (e, 1, Action::record, true); },
          EngineEvent::armed, 1, (int) LaneOp::startRecord },
        { "cancel it", [&]
          { actOn (e, 1, Action::record, true); },
          EngineEvent::cancelled, 1, (int) LaneOp::startRecord },
        { "arm it again", [&]
          { actOn (e, 1, Action::record, true); },
          EngineEvent::armed, 1, (int) LaneOp::startRecord },
        { "the boundary starts it", [&]
          { runToBoundary (e); runSilence (e, 1); },
          EngineEvent::recordingStarted, 1 },
        { "play closes a first pass", [&]
          { runSilence (e, 400); actOn (e, 1, Action::play); },
          EngineEvent::loopClosed, 1, 401 },
        { "a phrase too short", [&]
          { actOn (e, 2, Action::record); runSilence (e, 10); actOn (e, 2, Action::record); },
          EngineEvent::notice, 2, (int) Notice::tooShort },
        { "clone lane 1", [&]
          { actOn (e, 0, Action::clone); },
          EngineEvent::notice, 2, (int) Notice::working },
        { "its Record refused", [&]
          { actOn (e, 2, Action::record); },
          EngineEvent::notice, 2, (int) Notice::working },
        { "the copy ends", [&]
          { completeClone (e); },
          EngineEvent::cloneFinished, 2, 0 },
        { "a scene take", [&]
          { e.setScene (true); actOn (e, 1, Action::play); e.setScene (false); },
          EngineEvent::taken, 1 },
        { "mute all", [&]
          { e.muteAll(); },
          EngineEvent::allMuted, -1 },
        { "clear lane 3", [&]
          { e.clear (2); },
          EngineEvent::notice, 2, (int) Notice::cleared },
        { "undo the clear", [&]
          { e.undo (2); },
          EngineEvent::undone, 2, (int) LayerKind::clear },
        { "redo it", [&]
          { e.redo (2); },
          EngineEvent::redone, 2, (int) LayerKind::clear },
        { "nothing more to redo", [&]
          { e.redo (2); },
          EngineEvent::notice, 2, (int) Notice::nothingToRedo },
        { "undo lane 1's overdub, once its layer is whole", [&]
          { e.undo (0); e.beginBlock (e.getCapacity()); },
          EngineEvent::undone, 0, (int) LayerKind::pass },
        { "undo its first pass", [&]
          { e.undo (0); },
          EngineEvent::undone, 0, (int) LayerKind::recording },
        { "nothing more to undo", [&]
          { e.undo (0); },
          EngineEvent::notice, 0, (int) Notice::nothingToUndo },
        { "a processor's event", [&]
          { e.report (EngineEvent::morphed, 4, (int) MorphMode::drift); },
          EngineEvent::morphed, 4, (int) MorphMode::drift },
    };

    // Read before the first step, so that even that step has to post something new.
    auto last = e.getLatestEvent();

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.act();
        const auto r = e.getLatestEvent();
        SCOPED_TRACE (describe (r));
        EXPECT_EQ (r.event, s.event);
        EXPECT_EQ (r.lane, s.lane);
        EXPECT_EQ (r.value, s.value);
        // Cloning lane 1 and the refused Record after it expect the same event, lane and value;
        // only the number shows that the second step reported at all.
        EXPECT_NE (r.sequence, last.sequence);
        last = r;
    }
}

TEST (EngineEvents, ARepeatedRefusalIsANewReportAndQuietWorkPostsNothing)
{
    auto engine = preparedEngine (eventRate);
    auto& e = *engine;

    actOn (e, 0, Action::play);
    const auto first = e.getLatestEvent();
    actOn (e, 0, Action::play);
    const auto second = e.getLatestEvent();

    EXPECT_EQ (second.event, EngineEvent::notice);
    EXPECT_EQ (second.value, (int) Notice::empty);
    // The cast is needed because the addition is done in int: after 65535 it would give 65536,
    // where the store wraps to 0.
    EXPECT_EQ (second.sequence, (std::uint16_t) (first.sequence + 1));

    // Selecting, rendering, publishing and a restore's reset tell the player nothing new.
    e.action (Action::next, false);
    e.setSelected (4);
    runSilence (e, 500);
    e.publish();
    e.reset();
    // The whole report is compared, number included, so a repeat of the same refusal would fail
    // here too.
    EXPECT_EQ (e.getLatestEvent(), second);

    // setNotice is a report too, on the selected lane.
    e.setNotice (Notice::working);
    // Lane 4 was selected above, but the reset came after it and the selection is back at lane 0.
    EXPECT_EQ (e.getLatestEvent().lane, 0);
    EXPECT_EQ (e.getLatestEvent().value, (int) Notice::working);
    EXPECT_EQ (e.getNotice(), Notice::working);
}

TEST (EngineEvents, FirstPassAtTheLimitReportsTheLimitOnItsLane)
{
    auto engine = preparedEngine (eventRate, 1.0);
    auto& e = *engine;

    actOn (e, 3, Action::record);
    // Ten samples more than the lane holds, with no second Record press, so the pass is ended by
    // the limit itself. The notice also has to remain the newest report through the samples that
    // follow.
    runSilence (e, e.getCapacity() + 10);

    const auto r = e.getLatestEvent();
    EXPECT_EQ (r.event, EngineEvent::notice);
    EXPECT_EQ (r.value, (int) Notice::limit);
    EXPECT_EQ (r.lane, 3);
}
