#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** Saving files so that a failure never costs the file already on disk.

    The data goes to a temporary file in the target's folder, is checked and synced,
    and only then renamed over the target, so the target is either the old file or
    the whole new one. Message thread only.
*/
namespace FileWriting
{
    /** What a saved file's temporary name starts with; the rest is ".saving-<pid>". */
    juce::String temporaryNameFor (const juce::File& target);

    /** Replaces target with exactly these bytes, or leaves it untouched and says why. */
    juce::Result replaceAtomically (const juce::File& target, const void* data, size_t size);

    /** A player-readable reason for an errno value: "disk full", "permission denied"... */
    juce::String describeError (int errorNumber);

    /** Removes temporary files that earlier saves of target left behind when the
        process that wrote them died; files of processes still running are kept.
        Returns how many were removed.
    */
    int removeStaleTemporaries (const juce::File& target);
}
