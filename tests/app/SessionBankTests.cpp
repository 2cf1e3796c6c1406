// The bank file beside the app's settings: the session's state bytes in a file of their
// own, the move of an earlier version's session out of the settings (and what a crash
// in the middle of it leaves), and the protections the settings file has, for the bank.

#include <gtest/gtest.h>

#include "app/SessionFile.h"
#include "FileFixtures.h"
#include "StateFixtures.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace torvel::state;

namespace
{
    /** The state of a session whose lanes hold the given numbers of pattern samples. */
    juce::MemoryBlock stateOf (const std::array<int, LoopEngine::numLanes>& counts)
    {
        // The bank is built at the rig's own rate of 48000. restore() has to run blocks until the
        // installed snapshot is no longer in flight, and the state is saved after that. counts[0]
        // is both lane 0's length and the sync length, so { 4800, 0, 2400, 0, 0, 960 } gives a
        // sync length of 4800.
        Rig rig (48000.0);
        rig.install (patternBank (48000.0, counts, counts[0]));
        rig.restore();
        return rig.save();
    }

    const juce::MemoryBlock& newerState()
    {
        // The static keeps one object for the whole run, so case tables can hold its address and
        // comparisons use the same bytes. A test that needs damaged bytes changes a copy.
        static const auto state = stateOf ({ 4800, 0, 2400, 0, 0, 960 });
        return state;
    }

    const juce::MemoryBlock& olderState()
    {
        // One lane of 1200 samples against the 4800, 2400 and 960 of newerState(): the bytes tell
        // which session came back, and this state is much the smaller of the two.
        static const auto state = stateOf ({ 1200, 0, 0, 0, 0, 0 });
        return state;
    }

    /** A folder of settings: TORVEL.settings and TORVEL.bank in a fresh folder. */
    struct Config
    {
        /** Settings as an earlier version wrote them, with the session inside. */
        void writeEarlierSettings (const juce::MemoryBlock& state) const
        {
            // The session goes in as base64 text under the session key, next to an ordinary value.
            // windowX = 120 is the marker that later shows whether the other settings survived.
            juce::PropertiesFile::Options options;
            juce::PropertiesFile earlier (settings, options);
            earlier.setValue (SessionFile::sessionKey, state.toBase64Encoding());
            earlier.setValue ("windowX", 120);
            ASSERT_TRUE (earlier.save());
        }

        /** Settings and bank file as this version writes them. */
        void writeSession (const juce::MemoryBlock& state) const
        {
            // Two separate saves: saveSession() puts the state into the bank file, saveNow()
            // writes the properties such as windowX.
            SessionFile session (settings);
            ASSERT_TRUE (session.saveSession (state).wasOk());
            session.setValue ("windowX", 120);
            ASSERT_TRUE (session.saveNow().wasOk());
        }

        /** What a start restores: the state of the processor once its restore finished,
            or an empty block when nothing was restored.
        */
        juce::MemoryBlock restoredState (SessionFile& session) const
        {
            Rig rig (48000.0);
            session.restoreSession (rig.processor);

            // This has to be asked before the first block runs. Once rig.restore() has returned, a
            // finished restore looks the same as one that never began.
            if (! rig.isRestoreInFlight())
                return {};

            rig.restore();
            return rig.save();
        }

        bool settingsHoldSession() const
        {
            // Searches the raw text on disk instead of opening the settings, because constructing
            // a SessionFile can itself move the session out of them.
            return settings.loadFileAsString().contains ("name=\"" + juce::String (SessionFile::sessionKey) + "\"");
        }

        // One string for the folder's names, so a single comparison also shows a stray temporary
        // file or an unexpected kept copy.
        juce::String names() const { return fileNamesIn (folder).joinIntoString ("|"); }

        // Members are initialised in the order they are declared, and each of the next three is
        // built from the one before it, so this order must stay.
        TestFolder scratch { "torvel-bank-test" };
        juce::File folder { scratch.folder };
        juce::File settings { folder.getChildFile ("TORVEL.settings") };
        juce::File bank { SessionFile::bankFileFor (settings) };
    };
}

//==============================================================================
TEST (SessionBank, SessionOfAnEarlierVersionMovesIntoTheBankFileWhateverACrashLeft)
{
    // What a crash can leave of the move, and a later start of an earlier version, which
    // saves its session into the settings again: the settings' session is the newest.
    struct Case
    {
        const char* what;
        // Null leaves the bank file out; otherwise these bytes are put in its place before the
        // start.
        const juce::MemoryBlock* bankBefore;
    };
    // The settings hold newerState() in all three cases, so one set of expectations fits them: the
    // bank file is missing, already equal, or out of date. If the bank file won in the last case,
    // lane 0 would come back with 1200 samples instead of 4800.
    const Case cases[] { { "settings of an earlier version, no bank file", nullptr },
                         { "a crash after the bank file was written", &newerState() },
                         { "an earlier version run after this one", &olderState() } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Config config;
        config.writeEarlierSettings (newerState());

        if (c.bankBefore != nullptr)
        {
            ASSERT_TRUE (config.bank.replaceWithData (c.bankBefore->getData(), c.bankBefore->getSize()));
        }

        {
            SessionFile session (config.settings);
            // Asked before restoreSession() is called: the session has already left the settings
            // when the constructor returns.
            EXPECT_FALSE (session.containsKey (SessionFile::sessionKey));
            EXPECT_TRUE (sameBytes (config.restoredState (session), newerState()));
            EXPECT_TRUE (session.getStartupProblem().isEmpty()) << session.getStartupProblem();
        }

        // Moved at once: the bank file holds the session, the settings only the settings.
        EXPECT_TRUE (sameBytes (bytesOf (config.bank), newerState()));
        EXPECT_FALSE (config.settingsHoldSession());
        // newerState() holds 4800 + 2400 + 960 = 8160 samples in each of two channels, or 65280
        // bytes of barely compressible floats. A session left behind in the settings would go far
        // past this limit.
        EXPECT_LT (config.settings.getSize(), 4096);
        EXPECT_EQ (config.names(), "TORVEL.bank|TORVEL.settings");

        // A second start has just the bank file to restore from, and windowX shows that the move
        // kept the other settings.
        SessionFile next (config.settings);
        EXPECT_EQ (next.getIntValue ("windowX"), 120);
        EXPECT_TRUE (sameBytes (config.restoredState (next), newerState()));
    }
}

// While the bank file cannot be written, the settings stay the home of the session for loading and
// saving. The first start after the obstacle is gone completes the move.
TEST (SessionBank, SessionStaysInTheSettingsWhileTheBankFileCannotBeWritten)
{
    Config config;
    config.writeEarlierSettings (olderState());
    const auto before = bytesOf (config.settings);
    ASSERT_TRUE (config.bank.createDirectory());  // a folder where the bank file goes

    {
        SessionFile session (config.settings);
        EXPECT_TRUE (sameBytes (config.restoredState (session), olderState()));
        // Compared byte for byte, because after a failed move the settings hold the one copy of
        // the session.
        EXPECT_TRUE (sameBytes (bytesOf (config.settings), before));

        // A later session goes where the newest one is: into the settings.
        ASSERT_TRUE (session.saveSession (newerState()).wasOk());
        // In this fallback saveSession() succeeds but changes the settings in memory alone; the
        // session reaches the disk with saveNow().
        EXPECT_TRUE (session.hasUnsavedChanges());
        ASSERT_TRUE (session.saveNow().wasOk());
        EXPECT_TRUE (config.settingsHoldSession());
    }

    ASSERT_TRUE (config.bank.deleteRecursively());
    SessionFile next (config.settings);
    // Expects newerState(), not the olderState() the test began with: the fallback save replaced
    // the old session, and the move carried over the replacement.
    EXPECT_TRUE (sameBytes (config.restoredState (next), newerState()));
    EXPECT_TRUE (sameBytes (bytesOf (config.bank), newerState()));
    EXPECT_FALSE (config.settingsHoldSession());
}

//==============================================================================
TEST (SessionBank, UnreadableBankIsKeptAsideReportedAndNeverOverwritten)
{
    struct Case
    {
        const char* what;
        // Puts the damaged content where the bank file is; it runs after a good session has been
        // written there.
        std::function<void (const juce::File&)> write;
        const char* reason;
    };
    const std::vector<Case> cases {
        { "cut short", [] (const juce::File& f)
          {
              // Dropping the last 100 bytes leaves the magic at the front intact, so the state
              // still looks right until its zlib stream ends early.
              ASSERT_TRUE (f.replaceWithData (newerState().getData(), newerState().getSize() - 100));
          },
          "cut short" },
        { "8 bytes of its stream changed", [] (const juce::File& f)
          {
              // Works on a copy, as newerState() is shared by the tests. Overwriting 8 bytes in
              // the middle changes neither the size nor the magic, so the damage shows up when the
              // stream is read.
              auto damaged = newerState();
              damaged.copyFrom ("AbCdEfGh", (int) (damaged.getSize() / 2), 8);
              ASSERT_TRUE (f.replaceWithData (damaged.getData(), damaged.getSize()));
          },
          "" },
        { "not a state", [] (const juce::File& f)
          { ASSERT_TRUE (f.replaceWithText ("<PROPERTIES/>")); },
          "" },
        { "empty", [] (const juce::File& f)
          { ASSERT_TRUE (f.deleteFile() && f.create()); },
          "" },
        { "larger than any state", [] (const juce::File& f)
          {
              ASSERT_TRUE (f.create());
              // Extends the empty file to one byte past the limit without writing any data. The
              // cast applies to maxBytes first, so the addition is done in off_t.
              ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), (off_t) StateFormat::maxBytes + 1), 0);
          },
          "it is too large" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Config config;
        config.writeSession (olderState());
        const auto settingsBefore = bytesOf (config.settings);
        c.write (config.bank);
        const auto bankSize = config.bank.getSize();
        // A file of 1000000 bytes or more is not loaded; placed stays empty and the checks below
        // compare its size alone. They have to use the same threshold.
        const auto placed = bankSize < 1000000 ? bytesOf (config.bank) : juce::MemoryBlock();

        SessionFile session (config.settings);
        EXPECT_TRUE (config.restoredState (session).isEmpty());

        const auto copy = session.getKeptBankCopy();
        EXPECT_TRUE (copy.getFileName().startsWith ("TORVEL.bank.unreadable-")) << copy.getFullPathName();
        EXPECT_EQ (copy.getSize(), bankSize);
        EXPECT_TRUE (bankSize >= 1000000 || sameBytes (bytesOf (copy), placed));
        // The bank's path is free again, so the save further down creates a new file and has
        // nothing to overwrite.
        EXPECT_FALSE (config.bank.exists());

        const auto problem = session.getStartupProblem();
        EXPECT_TRUE (problem.startsWith ("The last session could not be restored: " + config.bank.getFullPathName())) << problem;
        EXPECT_TRUE (problem.contains (c.reason)) << problem;
        EXPECT_TRUE (problem.contains (copy.getFullPathName()));
        EXPECT_TRUE (problem.endsWith ("TORVEL starts with empty lanes.")) << problem;

        // The settings are not touched: they were fine.
        EXPECT_EQ (session.getKeptCopy(), juce::File());
        EXPECT_EQ (session.getIntValue ("windowX"), 120);
        EXPECT_TRUE (sameBytes (bytesOf (config.settings), settingsBefore));

        // Quitting writes a fresh bank file and leaves the copy alone.
        ASSERT_TRUE (session.saveSession (newerState()).wasOk());
        EXPECT_EQ (copy.getSize(), bankSize);
        EXPECT_TRUE (bankSize >= 1000000 || sameBytes (bytesOf (copy), placed));
        SessionFile next (config.settings);
        EXPECT_TRUE (sameBytes (config.restoredState (next), newerState()));
    }
}

namespace
{
    /** Unblocks an open of a named pipe that is still waiting after a few seconds, by
        opening its other end, so that a test of a start that hangs fails instead.
    */
    class PipeWatchdog
    {
    public:
        // Starts the watcher thread at once, so the object has to exist before the open it guards.
        // The path is copied into a std::string that the thread reads on its own.
        explicit PipeWatchdog (const juce::File& pipe)
            : path (pipe.getFullPathName().toStdString()),
              watcher ([this]
                       {
                  std::unique_lock<std::mutex> lock (mutex);

                  // The predicate is checked before waiting and after each wake-up, so a stop()
                  // that comes before the thread gets here is not missed. The result is false when
                  // 5 seconds pass with finished still unset.
                  if (! done.wait_for (lock, std::chrono::seconds (5), [this] { return finished; }))
                  {
                      fired = true;
                      // Opening the write end releases a reader that is blocked in its own open.
                      // With O_NONBLOCK and no reader waiting, the call fails at once, so the
                      // watchdog cannot hang on the pipe itself.
                      const auto fd = ::open (path.c_str(), O_WRONLY | O_NONBLOCK);

                      if (fd >= 0)
                          ::close (fd);
                  } })
        {
        }

        /** True when the watched open had to be unblocked. */
        bool stop()
        {
            {
                // Call this once, before the object is destroyed: destroying a std::thread that
                // has not been joined ends the program. Joining before fired is read makes the
                // answer final.
                const std::lock_guard<std::mutex> lock (mutex);
                finished = true;
            }

            done.notify_one();
            watcher.join();
            return fired;
        }

    private:
        std::string path;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> fired { false };
        // Declared last so that the mutex, the condition variable and both flags exist before the
        // thread starts using them.
        std::thread watcher;
    };

    // The file type bits of what is at the path itself, or 0 when nothing is there. lstat does not
    // follow links, so a link to /dev/zero gives S_IFLNK and not the type of the device.
    mode_t typeAt (const juce::File& file)
    {
        struct stat info
        {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
    }
}

TEST (SessionBank, SpecialFileInPlaceOfTheBankOrSettingsIsRefusedAtOnceAndKeptAside)
{
    // A link to /dev/zero would be read until memory runs out, a named pipe blocks the
    // open, a folder holds nothing; each came back at every start while it stayed.
    struct Case
    {
        const char* what;
        // Chooses which of the two files is replaced, and with it the getter for the kept copy and
        // what should still be restored.
        bool settings;
        mode_t type;
        const char* reason;
    };
    const Case cases[] {
        { "bank: a link to /dev/zero", false, S_IFLNK, "it is a link to a device, not a file" },
        { "bank: a named pipe", false, S_IFIFO, "it is a named pipe, not a file" },
        { "bank: a folder", false, S_IFDIR, "it is a folder, not a file" },
        { "settings: a link to /dev/zero", true, S_IFLNK, "it is a link to a device, not a file" },
        { "settings: a named pipe", true, S_IFIFO, "it is a named pipe, not a file" },
        { "settings: a folder", true, S_IFDIR, "it is a folder, not a file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Config config;
        config.writeSession (newerState());
        const auto special = c.settings ? config.settings : config.bank;
        // The good file has to go first: neither mkfifo nor a symbolic link made without
        // overwriting can take a path that is in use.
        ASSERT_TRUE (special.deleteFile());

        const auto path = special.getFullPathName().toRawUTF8();

        // For the folder case, create() also makes missing parent folders, so special becomes a
        // folder with one file in it.
        if (c.type == S_IFLNK)
            ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (special, false));
        else if (c.type == S_IFIFO)
            ASSERT_EQ (::mkfifo (path, 0600), 0);
        else
            ASSERT_TRUE (special.getChildFile ("inside").create());

        // Armed before the constructor and stopped after the restore, so it covers an open of the
        // settings as well as one of the bank.
        PipeWatchdog watchdog (special);
        SessionFile session (config.settings);
        const auto restored = config.restoredState (session);
        EXPECT_FALSE (watchdog.stop()) << "the start waited on the pipe";

        const auto copy = c.settings ? session.getKeptCopy() : session.getKeptBankCopy();
        EXPECT_TRUE (copy.getFileName().startsWith (special.getFileName() + ".unreadable-")) << copy.getFullPathName();
        // The same type under the new name means the pipe, link or folder itself was moved aside,
        // not read and copied. The two checks below add that the old path is empty and that the
        // link's target was left alone.
        EXPECT_EQ (typeAt (copy), c.type);
        EXPECT_EQ (typeAt (special), (mode_t) 0);
        EXPECT_TRUE (juce::File ("/dev/zero").exists());

        const auto problem = session.getStartupProblem();
        EXPECT_TRUE (problem.contains (special.getFullPathName() + " was unreadable (" + c.reason + ")")) << problem;
        EXPECT_TRUE (problem.contains (copy.getFullPathName())) << problem;

        // What was still readable came back: the loops without the settings, or the
        // settings without the loops.
        EXPECT_EQ (session.getIntValue ("windowX"), c.settings ? 0 : 120);
        EXPECT_TRUE (c.settings ? sameBytes (restored, newerState()) : restored.isEmpty());

        // Fresh files are written in their place, and the next start is clean.
        ASSERT_TRUE (session.saveSession (olderState()).wasOk());
        ASSERT_TRUE (session.saveNow().wasOk());
        EXPECT_EQ (typeAt (copy), c.type);
        SessionFile next (config.settings);
        EXPECT_TRUE (sameBytes (config.restoredState (next), olderState()));
        EXPECT_TRUE (next.getStartupProblem().isEmpty()) << next.getStartupProblem();
    }
}

TEST (SessionBank, PipeThatCannotBeKeptAsideIsNeitherOpenedNorSavedOver)
{
    Config config;
    const auto small = config.folder.getChildFile ("config");
    ScopedSmallDisk disk (small, 256);

    if (! disk.isMounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";

    const auto settings = small.getChildFile ("TORVEL.settings");
    ASSERT_EQ (::mkfifo (settings.getFullPathName().toRawUTF8(), 0600), 0);
    // Comes after mkfifo, which needs a writable disk. From here on the pipe cannot be renamed, so
    // keeping it aside has to fail.
    ASSERT_TRUE (disk.makeReadOnly());

    PipeWatchdog watchdog (settings);
    SessionFile session (settings);
    EXPECT_FALSE (watchdog.stop()) << "the settings were opened";
    EXPECT_TRUE (session.getStartupProblem().contains ("it is a named pipe, not a file")) << session.getStartupProblem();
    EXPECT_TRUE (session.getStartupProblem().contains ("could not be kept aside")) << session.getStartupProblem();

    const auto saved = session.saveNow();
    EXPECT_TRUE (saved.failed());
    EXPECT_TRUE (saved.getErrorMessage().contains ("the unreadable settings file " + settings.getFullPathName())) << saved.getErrorMessage();
    // Still a pipe: the refused save has not replaced it with a regular file.
    EXPECT_EQ (typeAt (settings), (mode_t) S_IFIFO);
}

TEST (SessionBank, LoopsComeBackWhenOnlyTheSettingsAreUnreadable)
{
    Config config;
    config.writeSession (newerState());
    ASSERT_TRUE (config.settings.replaceWithText ("<?pi x?>text"));

    SessionFile session (config.settings);
    // The settings are read and kept aside by the constructor, so the copy exists before
    // restoreSession() is called.
    EXPECT_TRUE (session.getKeptCopy().existsAsFile());
    EXPECT_TRUE (sameBytes (config.restoredState (session), newerState()));
    EXPECT_EQ (session.getKeptBankCopy(), juce::File());
    // The ending depends on what was lost: here it names the bank whose loops came back, while an
    // unreadable bank ends with "TORVEL starts with empty lanes."
    EXPECT_TRUE (session.getStartupProblem().endsWith ("its default settings and the loops of " + config.bank.getFullPathName() + "."))
        << session.getStartupProblem();
}

TEST (SessionBank, BankThatCannotBeKeptAsideIsNeverSavedOver)
{
    Config config;
    const auto small = config.folder.getChildFile ("config");
    ScopedSmallDisk disk (small, 256);

    if (! disk.isMounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";

    const auto settings = small.getChildFile ("TORVEL.settings");
    const auto bank = SessionFile::bankFileFor (settings);
    // The unreadable bank has to be written before the disk becomes read-only; after that it can
    // be neither renamed nor replaced.
    ASSERT_TRUE (bank.replaceWithText ("not a state"));
    ASSERT_TRUE (disk.makeReadOnly());

    SessionFile session (settings);
    Rig rig (48000.0);
    session.restoreSession (rig.processor);
    EXPECT_EQ (session.getKeptBankCopy(), juce::File());
    EXPECT_TRUE (session.getStartupProblem().contains ("could not be kept aside")) << session.getStartupProblem();

    const auto saved = session.saveSession (newerState());
    EXPECT_TRUE (saved.failed());
    // A plain write would fail on this read-only disk too. The wording shows that the save was
    // refused to protect the unreadable bank.
    EXPECT_TRUE (saved.getErrorMessage().contains ("not overwritten")) << saved.getErrorMessage();
    EXPECT_EQ (bank.loadFileAsString(), "not a state");
}

TEST (SessionBank, FailedSaveKeepsTheLastBankAndSaysWhy)
{
    Config config;
    config.writeSession (olderState());
    const auto before = bytesOf (config.bank);

    SessionFile session (config.settings);
    // juce::Result has no public default constructor, so it starts as ok and gets its real value
    // inside the scope of the limit.
    juce::Result saved = juce::Result::ok();

    {
        // The limit leaves room for the 1200 samples of olderState() plus 100 bytes, far too
        // little for the 8160 of newerState(), so the write fails. It is lifted at the end of the
        // scope, before the checks.
        ScopedFileSizeLimit limit ((rlim_t) olderState().getSize() + 100);
        saved = session.saveSession (newerState());
    }

    EXPECT_TRUE (saved.failed());
    EXPECT_EQ (saved.getErrorMessage(), "file too large for this disk or account (" + config.bank.getFullPathName() + ")");
    // Together with the names below, this shows that the failed write left its partial data
    // neither in the bank file nor in a file beside it.
    EXPECT_TRUE (sameBytes (bytesOf (config.bank), before));
    EXPECT_EQ (config.names(), "TORVEL.bank|TORVEL.settings");
}
