#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/resource.h>

//==============================================================================
/** A full disk as a test can make it anywhere: files of this process cannot grow past
    the limit while it exists, and writes beyond it fail with EFBIG instead of a signal.
*/
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit (rlim_t bytes)
    {
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        ::getrlimit (RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limited);
    }

    ~ScopedFileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousHandler);
    }

private:
    rlimit previous {};
    void (*previousHandler) (int) = SIG_DFL;

    JUCE_DECLARE_NON_COPYABLE (ScopedFileSizeLimit)
};

/** A really full disk: a small tmpfs, where the process may mount one (root). */
class ScopedSmallDisk
{
public:
    ScopedSmallDisk (const juce::File& mountPoint, int kilobytes)
        : folder (mountPoint)
    {
        folder.createDirectory();
        const auto options = "size=" + juce::String (kilobytes) + "k";
        mounted = ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) == 0;
    }

    ~ScopedSmallDisk()
    {
        if (mounted)
            ::umount (folder.getFullPathName().toRawUTF8());
    }

    bool isMounted() const noexcept   { return mounted; }

    bool makeReadOnly() const
    {
        return ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    /** Fills the disk up to a few bytes. */
    void fill() const
    {
        const auto fd = ::open (folder.getChildFile ("filler").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char chunk[512] {};

        while (fd >= 0 && ::write (fd, chunk, sizeof (chunk)) > 0) {}

        while (fd >= 0 && ::write (fd, chunk, 1) > 0) {}

        if (fd >= 0)
            ::close (fd);
    }

private:
    juce::File folder;
    bool mounted = false;

    JUCE_DECLARE_NON_COPYABLE (ScopedSmallDisk)
};

/** The names of the files in a folder, sorted. */
inline juce::StringArray fileNamesIn (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        names.add (entry.getFile().getFileName());

    names.sort (false);
    return names;
}
