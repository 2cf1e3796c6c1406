#include "BoundedFile.h"

#include "FileWriting.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BoundedFile
{
    namespace
    {
        juce::String kindOf (mode_t mode)
        {
            if (S_ISDIR (mode))
                return "a folder";
            if (S_ISFIFO (mode))
                return "a named pipe";
            if (S_ISCHR (mode) || S_ISBLK (mode))
                return "a device";
            if (S_ISSOCK (mode))
                return "a socket";
            return "not a regular file";
        }

        Outcome refused (Problem problem, const juce::String& reason)
        {
            Outcome outcome;
            outcome.problem = problem;
            outcome.reason = reason;
            return outcome;
        }

        Outcome notAFile (mode_t mode, bool isLink)
        {
            const auto kind = kindOf (mode);
            return refused (Problem::notAFile, kind.startsWith ("not") ? "it is " + kind
                                                                       : (isLink ? "it is a link to " : "it is ") + kind + ", not a file");
        }

        Outcome unreadable (int errorNumber)
        {
            return refused (Problem::unreadable, "it could not be read: " + FileWriting::describeError (errorNumber));
        }

        Outcome tooLarge (size_t maxBytes)
        {
            return refused (Problem::tooLarge, "it is too large (more than " + juce::File::descriptionOfSizeInBytes ((juce::int64) maxBytes) + ")");
        }

        /** Looks at what the path names before anything opens it; ok when that is a regular
            file or a link to one.
        */
        Outcome lookAt (const std::string& path, bool& isLink)
        {
            struct stat link
            {
            }, info {};

            if (path.empty() || ::lstat (path.c_str(), &link) != 0)
                return errno == ENOENT || path.empty() ? refused (Problem::missing, "it does not exist") : unreadable (errno);

            isLink = S_ISLNK (link.st_mode);

            if (::stat (path.c_str(), &info) != 0)
                return errno == ENOENT ? refused (Problem::missing, "it is a link to nothing") : unreadable (errno);

            // Opening a pipe or a device can block or have effects of its own: refused unopened.
            if (! S_ISREG (info.st_mode))
                return notAFile (info.st_mode, isLink);

            return {};
        }

        /** Reads to the end of an open file that held `expectedBytes` when it was looked at. */
        Outcome readToEnd (int fd, size_t expectedBytes, size_t maxBytes)
        {
            // One byte beyond the limit is asked for, so a file that grew since is caught.
            Outcome outcome;
            outcome.data.setSize (expectedBytes + 1);
            size_t got = 0;

            for (;;)
            {
                if (got == outcome.data.getSize())
                {
                    if (got > maxBytes)
                        return tooLarge (maxBytes);

                    outcome.data.setSize (juce::jmin (maxBytes + 1, got * 2 + 4096));
                }

                const auto n = ::read (fd, static_cast<char*> (outcome.data.getData()) + got, outcome.data.getSize() - got);

                if (n < 0)
                {
                    if (errno == EINTR)
                        continue;

                    return unreadable (errno);
                }

                if (n == 0)
                    break;

                got += (size_t) n;
            }

            if (got > maxBytes)
                return tooLarge (maxBytes);

            outcome.data.setSize (got);
            return outcome;
        }

        /** Reads an open descriptor once it proves to be a regular file within the limit. */
        Outcome readOpened (int fd, size_t maxBytes, bool isLink)
        {
            struct stat info
            {};

            // What was opened may not be what was looked at.
            if (::fstat (fd, &info) != 0)
                return unreadable (errno);

            if (! S_ISREG (info.st_mode))
                return notAFile (info.st_mode, isLink);

            if ((juce::uint64) info.st_size > (juce::uint64) maxBytes)
                return tooLarge (maxBytes);

            return readToEnd (fd, (size_t) info.st_size, maxBytes);
        }
    }

    Outcome read (const juce::File& file, size_t maxBytes)
    {
        const auto path = file.getFullPathName().toStdString();
        auto isLink = false;
        auto looked = lookAt (path, isLink);

        if (! looked.ok())
            return looked;

        const auto fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        if (fd < 0)
            return unreadable (errno);

        auto outcome = readOpened (fd, maxBytes, isLink);
        ::close (fd);
        return outcome;
    }
}
