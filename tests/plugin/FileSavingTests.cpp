/*
 * Exercises the file handling behind saving and restoring a session, from single file operations
 * up to whole sessions. The first tests cover scratch folders, atomic replacement, bounded
 * reading, the clean-up of temporaries and the checks on XML text. The SessionFile tests then rely
 * on all of these: they write a settings file, in the present layout or the earlier one, sometimes
 * damage it, and load it through a new SessionFile. Each test works in a Folder of its own, and
 * failures are provoked with real limits, small mounted disks and special files. Most checks
 * compare whole files byte for byte and list the folder, so a leftover file fails a test too.
 */
#include <gtest/gtest.h>

#include "FileFixtures.h"
#include "plugin/BoundedFile.h"
#include "plugin/FileWriting.h"
#include "app/SessionFile.h"
#include "StateFixtures.h"
#include "plugin/XmlGuard.h"

#include <algorithm>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace torvel::state;

namespace
{
    // Each test declares its Folder first, so it is destroyed last, after the limits, disks and
    // sessions that work inside it.
    struct Folder : TestFolder
    {
        Folder()
            : TestFolder ("torvel-saving-test")
        {}
    };

    /** A process id that is surely not running: a child that has already been reaped. */
    int deadProcessId()
    {
        const auto child = ::fork();

        // The child leaves through _exit, so it runs none of the exit handlers and flushes none of
        // the buffered output it inherited from the test program.
        if (child == 0)
            ::_exit (0);

        ::waitpid (child, nullptr, 0);
        // Waiting first matters: a child that has ended but has not been reaped still holds its
        // process id and would look alive to a check by id.
        return (int) child;
    }

    /** Does what the app does at start; returns the states the processor refused. */
    int restoreInto (TorvelProcessor& processor, SessionFile& session)
    {
        session.restoreSession (processor);
        return processor.getRejectedStates();
    }

    /** The state of a session of two loops. */
    juce::MemoryBlock twoLoopState()
    {
        // Several tests call this again and compare the bytes with a file or with a restored
        // session, so it must give the same bytes on each call. Keep anything that varies by time
        // or by run out of it.
        Rig rig (48000.0);
        rig.install (patternBank (48000.0, { 4800, 0, 2400, 0, 0, 0 }, 4800));
        rig.restore();
        return rig.save();
    }

    /** The settings file and the bank file as the app writes them at quit, with a
        session of two loops.
    */
    void writeSettings (const juce::File& file)
    {
        // A failed ASSERT in this helper returns from the helper alone, and the calling test goes
        // on. The session goes out through saveSession and the two plain values through saveNow,
        // so both calls are needed to get both files.
        SessionFile session (file);
        ASSERT_TRUE (session.saveSession (twoLoopState()).wasOk());
        session.setValue ("windowX", 120);
        session.setValue ("shouldMuteInput", false);
        ASSERT_TRUE (session.saveNow().wasOk());
    }

    /** A settings file as earlier versions wrote it, through JUCE's own settings, with
        the session base64-encoded inside.
    */
    void writeEarlierSettings (const juce::File& file, const juce::MemoryBlock& state = twoLoopState())
    {
        juce::PropertiesFile::Options options;
        juce::PropertiesFile settings (file, options);
        // The session is set before the other values so that its val attribute comes first in the
        // file. The damage cases further down find it by searching for the first val=.
        settings.setValue (SessionFile::sessionKey, state.toBase64Encoding());
        settings.setValue ("windowX", 120);
        settings.setValue ("shouldMuteInput", false);
        ASSERT_TRUE (settings.save());
    }
}

//==============================================================================
TEST (TestFolder, TwoOfOneNameAreDistinctAndEachGoesWithAllItHolds)
{
    // What a name picked while free gets wrong: a test beside it, in another process,
    // picks the same one, and whichever ends first removes the other's files.
    juce::File first, second;
    {
        // Both folders are alive at the same time under one name, which is the situation that two
        // tests running side by side would create.
        const TestFolder a ("torvel-folder-test"), b ("torvel-folder-test");
        first = a.folder;
        second = b.folder;
        ASSERT_TRUE (first.isDirectory());
        ASSERT_TRUE (second.isDirectory());
        EXPECT_NE (first, second);
        EXPECT_EQ (first.getParentDirectory(), juce::File::getSpecialLocation (juce::File::tempDirectory));

        // JUCE's create() makes the missing parent folder as well, so a holds a nested file and b
        // a hidden one. Removal has to cope with both.
        ASSERT_TRUE (a.file ("sub").getChildFile ("take.wav").create().wasOk());
        ASSERT_TRUE (b.file (".hidden").create().wasOk());
    }

    // The inner scope has ended, so both destructors have run. The juce::File copies are plain
    // paths and keep nothing on disk.
    EXPECT_FALSE (first.exists());
    EXPECT_FALSE (second.exists());
}

//==============================================================================
TEST (FileWriting, ReplacesTheWholeFileKeepsItsPermissionsAndLeavesNothingElse)
{
    Folder scratch;
    const auto target = scratch.folder.getChildFile ("bank.torvel");
    // The old text is longer than the three new bytes, so writing over it in place without cutting
    // it short would leave a tail that the byte comparison catches.
    ASSERT_TRUE (target.replaceWithText ("old bank, longer than the new one"));
    ::chmod (target.getFullPathName().toRawUTF8(), 0600);

    const juce::MemoryBlock fresh ("new", 3);
    ASSERT_TRUE (FileWriting::replaceAtomically (target, fresh.getData(), fresh.getSize()).wasOk());
    EXPECT_TRUE (sameBytes (bytesOf (target), fresh));

    struct stat info
    {};
    ASSERT_EQ (::stat (target.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    // One name in the listing shows that the temporary used for the save is gone.
    EXPECT_EQ (fileNamesIn (scratch.folder).joinIntoString ("|"), "bank.torvel");

    // The bits the umask would take away stay; setuid, setgid and sticky never do.
    const auto previousMask = ::umask (022);

    // Each pair is the mode before and the mode expected after. With the umask at 022, a file
    // merely created with mode 0777 would end up as 0755, so the first row passes only if the mode
    // is set explicitly: 06777 loses its setuid and setgid bits and gives 0777. The 0400 row shows
    // that a target without write permission is still replaced.
    for (const auto& [before, after] : { std::pair<mode_t, mode_t> { 06777, 0777 }, { 01644, 0644 }, { 0666, 0666 }, { 0400, 0400 } })
    {
        SCOPED_TRACE (juce::String::toHexString ((int) before));
        ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), before), 0);
        ASSERT_TRUE (FileWriting::replaceAtomically (target, fresh.getData(), fresh.getSize()).wasOk());
        ASSERT_EQ (::stat (target.getFullPathName().toRawUTF8(), &info), 0);
        // The mask is 07777 here, not 0777 as above, so that a surviving setuid, setgid or sticky
        // bit shows up in the comparison.
        EXPECT_EQ (info.st_mode & 07777, after);
    }

    ::umask (previousMask);

    // A new file, and an empty one.
    const auto other = scratch.folder.getChildFile ("empty.wav");
    // A null pointer is accepted when the size is zero, and the result is an existing empty file,
    // not a missing one.
    ASSERT_TRUE (FileWriting::replaceAtomically (other, nullptr, 0).wasOk());
    EXPECT_TRUE (other.existsAsFile());
    EXPECT_EQ (other.getSize(), 0);
}

TEST (FileWriting, FailedSaveKeepsTheOldFileRemovesItsTemporaryAndSaysWhy)
{
    Folder scratch;
    const auto small = scratch.folder.getChildFile ("small disk");
    ScopedSmallDisk disk (small, 64);
    // At 100000 bytes the data is larger than the limit of 65536 used below, so the save cannot
    // finish even where nothing else is in the way.
    const std::vector<char> data (100000, 'n');

    struct Case
    {
        const char* what;
        juce::File target;
        const char* reason;
        std::function<void()> arrange;
    };
    // The size limit is in force for every row, yet only the first may report it. The other three
    // have to fail for their own reason before the write gets as far as byte 65536.
    const std::vector<Case> cases {
        { "past the file-size limit", scratch.folder.getChildFile ("limited.torvel"), "file too large for this disk or account", {} },
        { "a missing folder", scratch.folder.getChildFile ("gone/bank.torvel"), "the folder does not exist", {} },
        { "a folder in the way", scratch.folder.getChildFile ("taken"), "a folder has that name",
          [&]
          { scratch.folder.getChildFile ("taken").createDirectory(); } },
        { "a full disk", small.getChildFile ("bank.torvel"), "disk full", [&]
          { disk.fill(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // Without a mounted disk the small folder is an ordinary one that would not run full, so
        // this row is passed over while the others still run.
        if (c.target.isAChildOf (small) && ! disk.isMounted())
        {
            std::cout << "skipped (" << c.what << "): no tmpfs can be mounted here\n";
            continue;
        }

        // True for the first row alone: the second has no parent folder, and the last two have an
        // arrange step that puts something in the way instead of an old file.
        const auto hasOld = c.target.getParentDirectory().isDirectory() && ! c.arrange;

        if (hasOld)
        {
            ASSERT_TRUE (c.target.replaceWithText ("old"));
        }

        if (c.arrange)
            c.arrange();

        // Listed after arrange has run, so that what it created counts as already there and only
        // leftovers of the save can make a difference.
        const auto before = fileNamesIn (c.target.getParentDirectory());
        // juce::Result has no public default constructor, so it starts as ok and is assigned
        // inside the scope of the limit. A save that wrongly succeeds then fails the check below.
        juce::Result result = juce::Result::ok();

        {
            // The limit applies to the whole process, so it is held for the save alone and lifted
            // before the checks read files and print.
            ScopedFileSizeLimit limit (65536);
            result = FileWriting::replaceAtomically (c.target, data.data(), data.size());
        }

        EXPECT_TRUE (result.failed());
        EXPECT_EQ (result.getErrorMessage(), juce::String (c.reason) + " (" + c.target.getFullPathName() + ")");
        EXPECT_EQ (fileNamesIn (c.target.getParentDirectory()), before);

        if (hasOld)
        {
            EXPECT_EQ (c.target.loadFileAsString(), "old");
        }
    }
}

TEST (FileWriting, SavePastTheFileSizeLimitFailsWithoutTheSignalEndingTheProcess)
{
    // As in a host that leaves SIGXFSZ at its default: without the save holding it back,
    // this test would end the test program.
    Folder scratch;
    const auto target = scratch.folder.getChildFile ("bank.torvel");
    ASSERT_TRUE (target.replaceWithText ("old"));
    const std::vector<char> data (100000, 'n');
    juce::Result result = juce::Result::ok();

    {
        // asItIs leaves the handling of SIGXFSZ untouched, so a write past 4096 raises a signal
        // whose default action ends the process.
        ScopedFileSizeLimit limit (4096, ScopedFileSizeLimit::Signal::asItIs);
        result = FileWriting::replaceAtomically (target, data.data(), data.size());
    }

    EXPECT_EQ (result.getErrorMessage(), "file too large for this disk or account (" + target.getFullPathName() + ")");
    EXPECT_EQ (target.loadFileAsString(), "old");
    EXPECT_EQ (fileNamesIn (scratch.folder).joinIntoString ("|"), "bank.torvel");

    // Nothing is left pending for this thread, nor held back from it.
    sigset_t pending, mask;
    // Blocking the signal during the write leaves it pending, and unblocking it in that state
    // would deliver it after all. The save therefore has to consume it before it puts the mask
    // back, and these two checks cover both halves.
    ASSERT_EQ (::sigpending (&pending), 0);
    EXPECT_FALSE (sigismember (&pending, SIGXFSZ));
    // With a null set, pthread_sigmask changes nothing and just reports the current mask; the
    // SIG_BLOCK argument is then ignored.
    ASSERT_EQ (::pthread_sigmask (SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE (sigismember (&mask, SIGXFSZ));

    // Under the limit the same save goes through.
    {
        // 1 << 20 is 1048576, well above the 100000 bytes of data. This also shows that the
        // earlier failure left nothing behind that stops the next save.
        ScopedFileSizeLimit limit (1 << 20, ScopedFileSizeLimit::Signal::asItIs);
        EXPECT_TRUE (FileWriting::replaceAtomically (target, data.data(), data.size()).wasOk());
    }

    EXPECT_EQ (target.getSize(), (juce::int64) data.size());
}

//==============================================================================
TEST (BoundedFile, ReadsOnlyARegularFileAndNoMoreThanTheLimit)
{
    Folder scratch;
    const auto path = [&] (const char* name)
    { return scratch.folder.getChildFile (name); };
    // Creates a link called name that points to the given file and returns the link's path. The
    // target need not exist, which is how the dangling link is made.
    const auto link = [&] (const juce::File& to, const char* name)
    {
        EXPECT_TRUE (to.createSymbolicLink (path (name), false));
        return path (name);
    };

    const juce::MemoryBlock ten ("0123456789", 10);
    ASSERT_TRUE (path ("ten").replaceWithData (ten.getData(), ten.getSize()));
    ASSERT_TRUE (path ("empty").create());
    // A plain blocking open of a pipe for reading waits until a writer turns up. None does here,
    // so a reader that opened it that way would hang the test.
    ASSERT_EQ (::mkfifo (path ("pipe").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (path ("folder").createDirectory());

    const auto socketFd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto socketPath = path ("socket").getFullPathName().toStdString();
    // Strictly less leaves room for the terminating NUL, which comes from the zero-initialised
    // address because the copy below brings none.
    ASSERT_LT (socketPath.size(), sizeof (address.sun_path));
    std::copy (socketPath.begin(), socketPath.end(), address.sun_path);
    // bind is what makes the socket appear as an entry in the folder; nothing needs to listen on
    // it.
    ASSERT_EQ (::bind (socketFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);

    using P = BoundedFile::Problem;
    struct Case
    {
        const char* what;
        juce::File file;
        size_t limit;
        P problem;
        const char* reason;
    };
    // The link calls run while this table is built, so all the links exist before the first read.
    // Ten bytes pass with a limit of 10 and fail with 9, which pins the limit as inclusive. The
    // reason texts name a link separately from what it leads to, so both have to be looked at.
    const Case cases[] {
        { "exactly the limit", path ("ten"), 10, P::none, "" },
        { "empty", path ("empty"), 10, P::none, "" },
        { "a link to a file", link (path ("ten"), "link"), 10, P::none, "" },
        { "one byte over the limit", path ("ten"), 9, P::tooLarge, "it is too large (more than 9 bytes)" },
        { "missing", path ("nothing"), 10, P::missing, "it does not exist" },
        { "a link to nothing", link (path ("nothing"), "dangling"), 10, P::missing, "it is a link to nothing" },
        { "a named pipe", path ("pipe"), 10, P::notAFile, "it is a named pipe, not a file" },
        { "a link to a named pipe", link (path ("pipe"), "pipe link"), 10, P::notAFile, "it is a link to a named pipe, not a file" },
        { "a link to /dev/zero", link (juce::File ("/dev/zero"), "zero"), 10, P::notAFile, "it is a link to a device, not a file" },
        { "a device", juce::File ("/dev/null"), 10, P::notAFile, "it is a device, not a file" },
        { "a folder", path ("folder"), 10, P::notAFile, "it is a folder, not a file" },
        { "a socket", path ("socket"), 10, P::notAFile, "it is a socket, not a file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto read = BoundedFile::read (c.file, c.limit);
        EXPECT_EQ (read.problem, c.problem);
        EXPECT_EQ (read.reason, c.reason);

        if (c.problem == P::none)
        {
            EXPECT_TRUE (sameBytes (read.data, bytesOf (c.file)));
        }
        else
        {
            // A refused read hands back no data at all, so a caller that ignores the problem
            // cannot take a truncated file for a whole one.
            EXPECT_EQ (read.data.getSize(), 0u);
        }
    }

    ::close (socketFd);

    // A folder that cannot be entered.
    if (::geteuid() != 0)
    {
        // Root passes permission checks, hence the test of the user id. The file x does not exist,
        // but with the folder at mode 0 that cannot be found out, so the answer has to be
        // unreadable and not missing.
        ASSERT_EQ (::chmod (path ("folder").getFullPathName().toRawUTF8(), 0), 0);
        EXPECT_EQ (BoundedFile::read (path ("folder").getChildFile ("x"), 10).problem, P::unreadable);
        ::chmod (path ("folder").getFullPathName().toRawUTF8(), 0755);
    }
}

TEST (FileWriting, RemovesOnlyTemporariesWhoseSaveDied)
{
    Folder scratch;
    const auto settings = scratch.folder.getChildFile ("TORVEL.settings");
    const auto dead = juce::String (deadProcessId());
    // The test's own process id stands for a save still running, since this process is certainly
    // alive.
    const auto alive = juce::String ((int) ::getpid());

    struct Case
    {
        juce::String name;
        bool removed;
    };
    // Two name patterns count as temporaries of this settings file: its base name with _temp, hex
    // digits and the same extension, and a dotted name ending in a process id. The rows that stay
    // each break one part: letters that are not hex digits, another extension, an id that is not a
    // number, another file's name, or a process that is alive.
    const Case cases[] { { "TORVEL_temp1a2b3c4d.settings", true },  // a killed save of an earlier version
                         { "TORVEL_tempFFFF0000.settings", true },
                         { ".TORVEL.settings.saving-" + dead, true },
                         { ".TORVEL.settings.saving-" + alive, false },  // a save in progress
                         { "TORVEL.settings", false },
                         { "TORVEL.settings.unreadable-2026-01-01-120000", false },
                         { "TORVEL_template.settings", false },
                         { "TORVEL_temp1a2b.txt", false },
                         { ".TORVEL.settings.saving-12x", false },
                         { ".OTHER.settings.saving-" + dead, false } };

    for (const auto& c : cases)
        ASSERT_TRUE (scratch.folder.getChildFile (c.name).replaceWithText ("x"));

    // Three is the number of rows marked true. The loop below also checks each name, so a right
    // count made up of the wrong files still fails.
    EXPECT_EQ (FileWriting::removeStaleTemporaries (settings), 3);

    for (const auto& c : cases)
        EXPECT_EQ (scratch.folder.getChildFile (c.name).exists(), ! c.removed) << c.name;
}

//==============================================================================
TEST (XmlGuard, AcceptsOnlyUtf8AsAStrictDecoderReadsIt)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        bool valid;
    };
    // Accepted and refused rows sit on both sides of the same boundaries, such as the largest code
    // point and the first one above it. The NUL row needs an explicit length, as a plain literal
    // would end at the NUL. It is refused although a single zero byte is well-formed UTF-8.
    const Case cases[] {
        { "ASCII", "<TORVEL/>", true },
        { "two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", true },
        { "last before surrogates", "\xed\x9f\xbf", true },
        { "first after surrogates", "\xee\x80\x80", true },
        { "largest code point", "\xf4\x8f\xbf\xbf", true },
        { "overlong two bytes", "\xc1\xb2", false },
        { "overlong NUL", "\xc0\x80", false },
        { "overlong three bytes", "\xe0\x80\xaf", false },
        { "overlong four bytes", "\xf0\x8f\xbf\xbf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "lead byte F5", "\xf5\x80\x80\x80", false },
        { "lone continuation", "a\x80", false },
        { "cut short", "\xe2\x82", false },
        { "bad continuation", "\xe2\x28\xa1", false },
        { "NUL", std::string ("a\0b", 3), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (XmlGuard::isStrictUtf8 (c.bytes), c.valid) << c.what;
}

TEST (XmlGuard, RefusesWhatJuceCannotParseSafely)
{
    // The first limit is on the size of the text and the second on the number of tags.
    const XmlGuard::Limits limits { 1000, 8 };

    struct Case
    {
        const char* what;
        std::string text;
        bool safe;
    };
    // Closing tags count: <A>, six <B/> and </A> make eight and pass, and a seventh <B/> makes
    // nine. The too large row is 3 + 1000 + 4 = 1007 characters. Among the references, decimal
    // 1114111 is the last code point and passes, while hexadecimal 110000 is the next number and
    // is refused.
    const Case cases[] {
        { "declaration and elements", "<?xml version=\"1.0\"?>\n<A><B x=\"1\"/></A>", true },
        { "elements only", "  <A/>", true },
        { "eight tags", "<A><B/><B/><B/><B/><B/><B/></A>", true },
        { "nine tags", "<A><B/><B/><B/><B/><B/><B/><B/></A>", false },
        { "empty", "", false },
        { "too large", "<A>" + std::string (1000, ' ') + "</A>", false },
        { "instruction followed by text", "<?pi x?>text", false },
        { "instruction after the declaration", "<?xml version=\"1.0\"?><?pi x?><A/>", false },
        { "declaration not closed", "<?xml version=\"1.0\"", false },
        { "comment", "<A><!-- x --></A>", false },
        { "doctype", "<!DOCTYPE A><A/>", false },
        { "text first", "text<A/>", false },
        { "invalid UTF-8", "<A\xc1\xb2/>", false },
        { "named and numeric references", "<A v=\"&amp;&lt;&gt;&quot;&apos;&#10;&#1114111;&#x1F600;\"/>", true },
        { "a reference past an int", "<A v=\"&#x40000000715255737;\"/>", false },
        { "a reference past Unicode", "<A v=\"&#x110000;\"/>", false },
        { "a reference to a surrogate", "<A v=\"&#xD800;\"/>", false },
        { "a reference to NUL", "<A v=\"&#0;\"/>", false },
        { "an unknown named reference", "<A v=\"&e;\"/>", false },
        { "a bare ampersand", "<A v=\"a & b\"/>", false },
    };

    // check returns the reason for refusing the text, so an empty string means that it was
    // accepted.
    for (const auto& c : cases)
        EXPECT_EQ (XmlGuard::check (c.text, limits).isEmpty(), c.safe) << c.what;
}

//==============================================================================
TEST (SessionFile, SavesWhatJuceReadsBackAndRestoresTheSession)
{
    Folder scratch;
    const auto file = scratch.folder.getChildFile ("TORVEL.settings");
    writeSettings (file);

    // The layout JUCE's own settings reader expects, so earlier versions read it too.
    juce::PropertiesFile::Options options;
    juce::PropertiesFile juceReader (file, options);
    EXPECT_TRUE (juceReader.isValidFile());
    EXPECT_EQ (juceReader.getIntValue ("windowX"), 120);

    // The session lives in the bank file, and the settings file stays small because it holds just
    // the plain values.
    EXPECT_FALSE (juceReader.containsKey (SessionFile::sessionKey));
    EXPECT_LT (file.getSize(), 4096);

    // The bank file is the state as the processor wrote it, byte for byte.
    const auto bank = SessionFile::bankFileFor (file);
    // The bank's name is the settings file's name with its extension exchanged, so the two always
    // sit side by side.
    EXPECT_EQ (bank.getFileName(), "TORVEL.bank");
    EXPECT_TRUE (sameBytes (bytesOf (bank), twoLoopState()));

    SessionFile session (file);
    Rig rig (48000.0);
    EXPECT_EQ (restoreInto (rig.processor, session), 0);
    EXPECT_TRUE (session.getStartupProblem().isEmpty());
    EXPECT_EQ (session.getKeptCopy(), juce::File());
    EXPECT_EQ (session.getKeptBankCopy(), juce::File());
    // restoreSession only starts the work: the processor is still restoring when it returns.
    // rig.restore() has to come before save(), or the bytes compared below would not be those of a
    // finished restore.
    EXPECT_TRUE (rig.processor.isRestoring());
    rig.restore();
    EXPECT_TRUE (sameBytes (rig.save(), twoLoopState()));
    EXPECT_EQ (fileNamesIn (scratch.folder).joinIntoString ("|"), "TORVEL.bank|TORVEL.settings");
}

TEST (SessionFile, UnreadableFileIsKeptAsideReportedAndNeverOverwritten)
{
    using Damage = std::function<void (juce::MemoryBlock&)>;

    // Exchanges the whole content of the block. The cases that use it capture it by value, so each
    // stored function carries its own copy.
    const auto replaceText = [] (juce::MemoryBlock& bytes, const std::string& text)
    {
        bytes.replaceAll (text.data(), text.size());
    };

    struct Case
    {
        const char* what;
        Damage damage;
        const char* reason;
    };
    // The damage is done to a file in the earlier layout, because there the session is inside the
    // settings file and can be spoilt along with it. The reasons are matched as parts of the
    // message, so each row also pins which check has to catch it.
    const std::vector<Case> cases {
        { "the last 15 bytes cut off", [] (juce::MemoryBlock& b)
          { b.setSize (b.getSize() - 15); },
          "it could not be read as a settings file" },
        { "8 base64 characters damaged", [] (juce::MemoryBlock& b)
          {
              const auto text = b.toString();
              // The 200 lands well inside the encoded session. The eight letters replace eight
              // characters and are valid base64, so the XML stays well formed and the text still
              // decodes. The damage can be noticed only from the decoded content.
              const auto middle = text.indexOf ("val=\"") + 200;
              b.copyFrom ("AbCdEfGh", middle, 8);
          },
          "its saved session was damaged" },
        { "a session that is not base64", [] (juce::MemoryBlock& b)
          {
              const auto text = b.toString();
              // The 5 is the length of val=", so the star replaces the first character of the
              // value itself.
              b.copyFrom ("*", text.indexOf ("val=\"") + 5, 1);
          },
          "its saved session was damaged" },
        { "nested 100,000 deep", [=] (juce::MemoryBlock& b)
          {
              // 100000 open tags make 300000 characters. A parser that calls itself for each level
              // could run out of stack on them, so the elements have to be counted before any
              // parsing.
              std::string deep;

              for (int i = 0; i < 100000; ++i)
                  deep += "<a>";

              replaceText (b, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>" + deep);
          },
          "it holds too many elements" },
        { "an instruction followed by text", [=] (juce::MemoryBlock& b)
          { replaceText (b, "<?pi x?>text"); },
          "it holds XML instructions, comments or declarations" },
        { "an overlong UTF-8 tag name", [] (juce::MemoryBlock& b)
          {
              const auto text = b.toString();
              // Offset 3 from the < of <VALUE is the letter L, so the two bytes replace LU and the
              // file keeps its length.
              b.copyFrom ("\xc1\xb2", text.indexOf ("<VALUE") + 3, 2);
          },
          "it is not valid UTF-8 text" },
        { "an attribute spelling out a doctype", [=] (juce::MemoryBlock& b)
          {
              // The outer document is well formed. Once unescaped, the value is itself XML with an
              // entity that contains a reference to itself, so expanding it would have no end. The
              // values therefore need the same checks as the file around them.
              replaceText (b, "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;!DOCTYPE a [&lt;!ENTITY e &quot;&lt;a&gt;&amp;e;&lt;/a&gt;&quot;&gt;]&gt;&lt;a&gt;&amp;e;&lt;/a&gt;\"/></PROPERTIES>");
          },
          "one of its settings is not safe XML" },
        { "empty", [=] (juce::MemoryBlock& b)
          { b.setSize (0); },
          "it is empty" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Folder scratch;
        const auto file = scratch.folder.getChildFile ("TORVEL.settings");
        writeEarlierSettings (file);

        auto damaged = bytesOf (file);
        c.damage (damaged);
        // The damaged bytes stay in memory as well, to be compared with the kept copy before and
        // after the next save.
        ASSERT_TRUE (FileWriting::replaceAtomically (file, damaged.getData(), damaged.getSize()).wasOk());

        SessionFile session (file);
        TorvelProcessor processor;
        restoreInto (processor, session);

        const auto copy = session.getKeptCopy();
        EXPECT_TRUE (copy.getFileName().startsWith ("TORVEL.settings.unreadable-")) << copy.getFullPathName();
        EXPECT_TRUE (sameBytes (bytesOf (copy), damaged));
        // The unreadable file has been moved, not copied, which leaves its name free for the fresh
        // one written below.
        EXPECT_FALSE (file.exists());
        EXPECT_TRUE (session.getStartupProblem().contains (c.reason)) << session.getStartupProblem();
        EXPECT_TRUE (session.getStartupProblem().contains (copy.getFullPathName()));
        EXPECT_FALSE (session.containsKey (SessionFile::sessionKey));
        EXPECT_FALSE (processor.isRestoring());

        // Quitting writes a fresh file and leaves the copy alone.
        session.setValue ("windowX", 5);
        ASSERT_TRUE (session.saveNow().wasOk());
        EXPECT_TRUE (sameBytes (bytesOf (copy), damaged));
        // A second SessionFile loads the fresh file without complaint, so the problem is reported
        // at one start and not at each one after it.
        EXPECT_TRUE (SessionFile (file).getStartupProblem().isEmpty());
    }
}

TEST (SessionFile, SecondUnreadableFileOnTheSameSecondGetsANameOfItsOwn)
{
    Folder scratch;
    const auto file = scratch.folder.getChildFile ("TORVEL.settings");
    juce::File first, second;

    for (auto* copy : { &first, &second })
    {
        // The file is written anew on each pass because loading it moves it away. Both passes
        // normally fall within one second, so a name made of the time alone would be the same
        // twice.
        ASSERT_TRUE (file.replaceWithText ("not settings"));
        *copy = SessionFile (file).getKeptCopy();
    }

    EXPECT_TRUE (first.existsAsFile());
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_NE (first, second);
}

TEST (SessionFile, FileThatCannotBeKeptAsideIsNeverSavedOver)
{
    Folder scratch;
    const auto small = scratch.folder.getChildFile ("config");
    ScopedSmallDisk disk (small, 256);

    if (! disk.isMounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";

    const auto file = small.getChildFile ("TORVEL.settings");
    ASSERT_TRUE (file.replaceWithText ("<?pi x?>text"));
    // The file has to be written before this. From here on it can be read but not renamed, so
    // keeping it aside must fail.
    ASSERT_TRUE (disk.makeReadOnly());

    SessionFile session (file);
    EXPECT_EQ (session.getKeptCopy(), juce::File());
    EXPECT_TRUE (session.getStartupProblem().contains ("could not be kept aside")) << session.getStartupProblem();

    // The wording matters here: a write to a read-only disk would fail in any case, but "not
    // overwritten" shows that the save was refused because the old file could not be kept.
    const auto saved = session.saveNow();
    EXPECT_TRUE (saved.failed());
    EXPECT_TRUE (saved.getErrorMessage().contains ("not overwritten")) << saved.getErrorMessage();
    EXPECT_EQ (file.loadFileAsString(), "<?pi x?>text");
}

TEST (SessionFile, FailedSaveKeepsTheLastSessionAndSaysWhy)
{
    Folder scratch;
    const auto file = scratch.folder.getChildFile ("TORVEL.settings");
    writeSettings (file);
    const auto before = bytesOf (file);

    SessionFile session (file);
    // 200000 characters in one value push the settings file past the limit of 65536 set below.
    session.setValue ("windowX", juce::String::repeatedString ("1", 200000));
    EXPECT_TRUE (session.hasUnsavedChanges());

    juce::Result saved = juce::Result::ok();

    {
        ScopedFileSizeLimit limit (65536);
        saved = session.saveNow();
    }

    EXPECT_TRUE (saved.failed());
    EXPECT_TRUE (saved.getErrorMessage().startsWith ("file too large")) << saved.getErrorMessage();
    // A failed save must leave the changes marked as unsaved, so that a later attempt still writes
    // them.
    EXPECT_TRUE (session.hasUnsavedChanges());
    EXPECT_TRUE (sameBytes (bytesOf (file), before));
    // Both files of the last session are still there, and the temporary of the failed save is not.
    EXPECT_EQ (fileNamesIn (scratch.folder).joinIntoString ("|"), "TORVEL.bank|TORVEL.settings");
}
