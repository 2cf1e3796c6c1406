#include "FileWriting.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileWriting
{
    namespace
    {
        constexpr const char* savingTag = ".saving-";

        /** Closes a descriptor when it goes out of scope, unless it was closed by hand. */
        struct Descriptor
        {
            explicit Descriptor (int f) noexcept
                : fd (f)
            {}
            ~Descriptor()
            {
                if (fd >= 0)
                    ::close (fd);
            }

            int release() noexcept
            {
                const auto f = fd;
                fd = -1;
                return f;
            }

            int fd;
            JUCE_DECLARE_NON_COPYABLE (Descriptor)
        };

        /** Holds SIGXFSZ back from this thread while a save writes. Past the file-size
            limit (ulimit -f) the write then fails with EFBIG, which is told to the player,
            and the signal it raised is taken back before the thread may receive it: its
            default ends the process, the app and a plug-in's host alike. How the process
            handles the signal is left as it is; a plug-in must not change that.
        */
        struct FileSizeSignalHeld
        {
            FileSizeSignalHeld() noexcept
            {
                sigemptyset (&held);
                sigaddset (&held, SIGXFSZ);
                ::pthread_sigmask (SIG_BLOCK, &held, &previous);
            }

            ~FileSizeSignalHeld()
            {
                // Where the thread held it back already, a pending signal is none of ours.
                if (! sigismember (&previous, SIGXFSZ))
                {
                    sigset_t pending;
                    const timespec now {};

                    while (::sigpending (&pending) == 0 && sigismember (&pending, SIGXFSZ) && ::sigtimedwait (&held, nullptr, &now) == SIGXFSZ)
                    {}
                }

                ::pthread_sigmask (SIG_SETMASK, &previous, nullptr);
            }

            sigset_t held {}, previous {};
            JUCE_DECLARE_NON_COPYABLE (FileSizeSignalHeld)
        };

        // Takes the error number by value, so errno is read before the unlink in discard can
        // change it.
        juce::Result failure (const juce::File& file, int errorNumber)
        {
            return juce::Result::fail (describeError (errorNumber) + " (" + file.getFullPathName() + ")");
        }

        bool writeAll (int fd, const char* data, size_t size, int& errorNumber)
        {
            while (size > 0)
            {
                // write() may take fewer bytes than asked: if 4096 of 10000 go out, the next turn
                // starts 4096 further on with 5904 left.
                const auto written = ::write (fd, data, size);

                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;

                    errorNumber = errno;
                    return false;
                }

                // No progress and no errno to go by; ending here keeps the loop from spinning
                // forever.
                if (written == 0)
                {
                    errorNumber = ENOSPC;
                    return false;
                }

                data += written;
                size -= (size_t) written;
            }

            return true;
        }

        /** Syncs the folder so that the rename itself survives a power cut. */
        void syncFolder (const juce::File& folder)
        {
            const Descriptor dir (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

            if (dir.fd >= 0)
                ::fsync (dir.fd);
        }

        /** Writes the bytes to the open temporary, syncs it and closes it: 0, or the errno
            of the step that failed.
        */
        int writeSynced (Descriptor& out, const void* data, size_t size)
        {
            int errorNumber = 0;

            if (! writeAll (out.fd, static_cast<const char*> (data), size, errorNumber))
                return errorNumber;

            if (::fsync (out.fd) != 0)
                return errno;

            if (::close (out.release()) != 0)
                return errno;

            return 0;
        }

        bool processIsRunning (int pid)
        {
            // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but
            // belongs to another user. Zero and negative ids would address process groups, so they
            // are ruled out first.
            return pid > 0 && (::kill (pid, 0) == 0 || errno == EPERM);
        }
    }

    //==============================================================================
    juce::String temporaryNameFor (const juce::File& target)
    {
        return "." + target.getFileName() + savingTag;
    }

    juce::String describeError (int errorNumber)
    {
        switch (errorNumber)
        {
            case ENOSPC:
            case EDQUOT: return "disk full";
            case EFBIG: return "file too large for this disk or account";
            case EACCES:
            case EPERM: return "permission denied: that folder cannot be written to";
            case EROFS: return "the disk is read-only";
            case ENOENT: return "the folder does not exist";
            case ENOTDIR: return "part of the path is not a folder";
            case EISDIR: return "a folder has that name";
            case EIO: return "input/output error";
            default: break;
        }

        return juce::String (std::strerror (errorNumber));
    }

    juce::Result replaceAtomically (const juce::File& target, const void* data, size_t size)
    {
        if (target.isDirectory())
            return failure (target, EISDIR);

        const auto folder = target.getParentDirectory();
        const auto temporary = folder.getChildFile (temporaryNameFor (target) + juce::String ((int) ::getpid()));
        const auto temporaryPath = temporary.getFullPathName().toStdString();

        // A leftover of this process id can only be from a save that died.
        ::unlink (temporaryPath.c_str());

        // The replaced file's permissions stay, but never setuid, setgid or sticky: a save
        // must not make a program of what it writes.
        struct stat existing
        {};
        const auto replaces = ::stat (target.getFullPathName().toRawUTF8(), &existing) == 0;
        const auto mode = replaces ? (mode_t) (existing.st_mode & 0777) : (mode_t) 0666;

        const FileSizeSignalHeld signalHeld;
        Descriptor out (::open (temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));

        if (out.fd < 0)
            return failure (target, errno);

        const auto discard = [&temporaryPath] (juce::Result result)
        {
            ::unlink (temporaryPath.c_str());
            return result;
        };

        // The umask narrowed the mode given to open; the old file's bits were the player's.
        // Some disks (FAT) keep no bits at all, which is no reason to fail the save.
        if (replaces)
            ::fchmod (out.fd, mode);

        if (const auto errorNumber = writeSynced (out, data, size); errorNumber != 0)
            return discard (failure (target, errorNumber));

        if (::rename (temporaryPath.c_str(), target.getFullPathName().toRawUTF8()) != 0)
            return discard (failure (target, errno));

        syncFolder (folder);
        return juce::Result::ok();
    }

    int removeStaleTemporaries (const juce::File& target)
    {
        const auto folder = target.getParentDirectory();
        const auto ours = temporaryNameFor (target);

        // JUCE's own saves (a PropertiesFile's, File::replaceWithData) write through
        // temporaries named <name>_temp<hex><extension>, which a save that dies leaves behind.
        // Our own temporaries are hidden files, which the iterator includes unless told not to.
        const auto legacy = target.getFileNameWithoutExtension() + "_temp";

        int removed = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        {
            const auto file = entry.getFile();
            const auto name = file.getFileName();
            bool stale = false;

            if (name.startsWith (ours))
            {
                const auto pid = name.substring (ours.length());
                stale = pid.containsOnly ("0123456789") && ! processIsRunning (pid.getIntValue());
            }
            else if (name.startsWith (legacy) && name.endsWith (target.getFileExtension()))
            {
                const auto middle = name.substring (legacy.length(), name.length() - target.getFileExtension().length());
                // The hex test spares the player's own files: for bank.dat, bank_temp1a2f.dat
                // gives 1a2f and goes, while bank_template.dat gives late and stays.
                stale = middle.isNotEmpty() && middle.containsOnly ("0123456789abcdefABCDEF");
            }

            if (stale && file.deleteFile())
                ++removed;
        }

        return removed;
    }
}
