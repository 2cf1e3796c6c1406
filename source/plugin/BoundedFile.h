#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** Reading a whole file from outside without trusting what sits at its path.

    Only a regular file (or a link to one) is read, never more than a limit: a named pipe
    would block the open, a device like /dev/zero would be read until memory runs out,
    and a folder holds nothing to read. The kind is checked before the open, the open
    does not block, and the open descriptor is checked again, so a file swapped in
    between is caught too. Any thread; it blocks only on the disk.
*/
namespace BoundedFile
{
    enum class Problem
    {
        none,
        missing,   // nothing at that path, or a link to nothing
        notAFile,  // a folder, named pipe, device or socket
        tooLarge,
        unreadable
    };

    struct Outcome
    {
        juce::MemoryBlock data;
        Problem problem = Problem::none;

        /** Why it was not read, for the player: "it is a named pipe, not a file"... */
        juce::String reason;

        bool ok() const noexcept { return problem == Problem::none; }
    };

    /** Reads the file whole, or says why not; more than maxBytes is refused. */
    Outcome read (const juce::File& file, size_t maxBytes);
}
