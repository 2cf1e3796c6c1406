#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** Saving files so that a failure never costs the file already on disk.

    The data goes to a temporary file in the target's folder, is checked and synced,
    and only then renamed over the target, so the target is either the old file or
    the whole new one.
*/
namespace FileWriting
{
    /** What a saved file's temporary name starts with; the rest is ".saving-<pid>". Any thread. */
    juce::String temporaryNameFor (const juce::File& target);

    /** Replaces target with exactly these bytes, or leaves it untouched and says why.
        Any thread but the audio thread: it blocks on the disk. Past the file-size limit
        the save fails and the calling thread receives no SIGXFSZ.
    */
    juce::Result replaceAtomically (const juce::File& target, const void* data, size_t size);

    /** A player-readable reason for an errno value: "disk full", "permission denied"... Any thread. */
    juce::String describeError (int errorNumber);

    /** Removes temporary files that earlier saves of target left behind when the
        process that wrote them died; files of processes still running are kept.
        Returns how many were removed. Any thread but the audio thread: it blocks on the disk.
    */
    int removeStaleTemporaries (const juce::File& target);
}
