#pragma once

#include "LaneDsp.h"
#include "SampleAccess.h"

#include <algorithm>
#include <array>
#include <limits>

//==============================================================================
/** The head that writes a lane's input, shifted back by the latency offset its pass took
    when it started, so that what the player played in time with the loop they heard
    lands in time: the input arrives that many samples after the sound it answers.

    - A first pass drops its first `latency` input samples (played before the press) and,
      once closed, goes on writing that many more while its loop already plays: its
      content is the input from the press plus the offset to the close plus the offset.
    - An overdub writes `latency` samples behind the loop's write position from its press
      on, and, once ended, that many more (its tail). A pass started during a tail takes
      over the head where it is, so that the two never write at once.

    At an offset of 0 a first pass writes each sample where it records and an overdub
    where the loop's write position is, and neither has a tail.

    An overdub's ends crossfade: its first `fade` samples ramp the input in and the
    feedback down from 1, and once ended it writes `fade` samples more (after its latency
    tail) that ramp them back, so that neither its start nor its end leaves a step in the
    loop. The ramp is one counter, which a pass taking over the head keeps: it goes on
    from the level the head is at, and a pass shorter than a ramp turns before the top.

    Each lane owns one, on the audio thread only.
*/
struct WriteHead
{
    enum class Mode
    {
        idle,
        record,  // a first pass, or its tail
        overdub  // an overdub pass, or its tail
    };

    /** `left` while the pass runs: it ends only when the player ends it. */
    static constexpr int open = std::numeric_limits<int>::max();

    Mode mode = Mode::idle;
    int latency = 0;   // the offset the pass took at its start
    int position = 0;  // where the next written sample goes
    int wait = 0;      // input samples still to drop before the writing starts
    int left = open;   // samples still to write: open while the pass runs
    int fade = 0;      // an overdub's punch ramp, in samples: 0 for none
    int ramp = 0;      // the ramp's step at the last written sample: fade + 1 is full

    bool isActive() const noexcept { return mode != Mode::idle; }
    bool isClosing() const noexcept { return mode != Mode::idle && left != open; }

    /** Samples until a closing head stops. */
    int samplesToEnd() const noexcept { return wait + left; }

    /** Where a head `back` samples behind `position` in a loop of `length` is. */
    static int behind (int position, int back, int length) noexcept
    {
        const auto p = (position - back) % length;
        return p < 0 ? p + length : p;
    }

    /** Where a lane's audio and its pass's undo layer are. The layer holds chunks wherever
        the pass can save before the engine looks again (LoopEngine::extendPass).
    */
    struct Target
    {
        std::array<ChunkedChannel*, 2> audio;
        std::array<ChunkedChannel*, 2> pass;
        int length;
    };

    /** One input sample of a lane that plays its loop: dropped while the head waits, else
        written (a first pass's tail stores it, an overdub adds it to the loop at the
        feedback, its undo layer keeping the old sample the first time the pass is here).
        Both render paths write through this, so that they write the same bits.
    */
    void step (const Target& t, int& passSaved, float feedback, float inL, float inR) noexcept
    {
        if (wait > 0)
        {
            --wait;
            return;
        }

        if (mode == Mode::idle)
            return;

        const auto w = position;

        auto& audioL = *t.audio[0];
        auto& audioR = *t.audio[1];

        if (mode == Mode::record)
        {
            audioL.store (w, LaneDsp::clampSample (inL));
            audioR.store (w, LaneDsp::clampSample (inR));
        }
        else
        {
            const auto oldL = audioL.read (w);
            const auto oldR = audioR.read (w);

            if (passSaved < t.length)
            {
                t.pass[0]->store (w, oldL);
                t.pass[1]->store (w, oldR);
                ++passSaved;
            }

            // Up by a step per sample to full, and down to 1 over the last samples it writes.
            ramp = std::min ({ ramp + 1, fade + 1, left });

            if (ramp > fade)
            {
                audioL.store (w, LaneDsp::overdubSample (oldL, feedback, inL));
                audioR.store (w, LaneDsp::overdubSample (oldR, feedback, inR));
            }
            else
            {
                const auto gain = LaneDsp::punchGain (ramp, fade + 1);
                audioL.store (w, LaneDsp::punchSample (oldL, feedback, inL, gain));
                audioR.store (w, LaneDsp::punchSample (oldR, feedback, inR, gain));
            }
        }

        position = LaneDsp::wrapIndex (w, 1, t.length);

        if (left != open && --left == 0)
            mode = Mode::idle;
    }
};
