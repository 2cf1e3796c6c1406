#pragma once

#include <juce_data_structures/juce_data_structures.h>

class TorvelProcessor;

//==============================================================================
/** The app's settings file, and beside it the bank file that holds the last session
    with all its loops: the processor's state bytes as they are, in a file of their own
    (TORVEL.bank beside TORVEL.settings), so that the settings stay a few kilobytes.

    JUCE's parser only sees the settings after the same checks the state reader makes; a
    settings or bank file that fails them, cannot be parsed, or holds a session the
    processor refuses is kept aside under a name of its own before anything could
    overwrite it. Saving goes through a checked, synced temporary file, so a failed save
    keeps the old file and says why.

    Settings may hold a session themselves, base64-encoded under sessionKey, as JUCE's
    standalone wrapper keeps it. Such a session is restored and moved into the bank file;
    until the settings without it are on disk too, it stays in the settings and later
    sessions are saved there, so a crash at any point leaves one file that holds the
    newest session. A settings file
    that holds a session wins over a bank file: it was written after it. Message thread only.
*/
class SessionFile : public juce::PropertiesFile
{
public:
    /** The key under which JUCE's standalone wrapper keeps the state in the settings. */
    static constexpr const char* sessionKey = "filterState";

    /** Where the app keeps its settings: ~/.config/TORVEL.settings. */
    static juce::File defaultFile();

    /** The bank file that goes with a settings file: TORVEL.bank for TORVEL.settings. */
    static juce::File bankFileFor (const juce::File& settingsFile);

    /** Checks, keeps aside if needed, and reads the settings; removes stale temporaries
        of both files first. A session found in the settings is taken out of them, so that
        the wrapper leaves the restore to restoreSession.
    */
    explicit SessionFile (const juce::File& settingsFile);
    ~SessionFile() override;

    /** Gives the processor the last session, once it exists: that of the bank file, or
        that of settings that hold it under sessionKey, which then moves into the bank file. A
        session that does not come back is kept aside with the file that held it.
    */
    void restoreSession (TorvelProcessor& processor);

    /** Empty when the last session came back (or there was none); otherwise what the
        player should be told, a paragraph for each file kept aside.
    */
    juce::String getStartupProblem() const;

    /** The copies of an unreadable settings or bank file, or File() when none was needed
        or it failed.
    */
    const juce::File& getKeptCopy() const noexcept { return keptCopy; }
    const juce::File& getKeptBankCopy() const noexcept { return bankFound.copy; }

    const juce::File& getBankFile() const noexcept { return bankFile; }

    /** Keeps a state as the session: writes it to the bank file, whole or not at all, or,
        while the move from the settings is unfinished, hands it to the next saveNow.
    */
    juce::Result saveSession (const juce::MemoryBlock& state);

    /** Writes every setting to the settings file, whole or not at all. */
    juce::Result saveNow();

    /** True when a setting changed since the file was read or last saved. */
    bool hasUnsavedChanges() const { return needsToBeSaved(); }

private:
    struct Startup
    {
        juce::String problem;
        juce::File copy;
        bool mayOverwrite = true;
    };

    SessionFile (const juce::File& settingsFile, const Startup& startup);

    /** A change is saved a few seconds later, as JUCE's own settings are. */
    void propertyChanged() override;
    void saveDeferred();

    static Startup examine (const juce::File& file);
    static Startup keepAside (const juce::File& file, const juce::String& reason, const juce::String& startsWith);
    void adopt (const Startup& found);
    juce::String startsWithout() const;

    void restoreEarlierSession (TorvelProcessor& processor);
    void keepBankAside (const juce::String& reason);
    juce::Result writeBank (const void* data, size_t size);

    // Not JUCE's getFile(), which is empty while an unreadable file could not be kept aside.
    juce::File settingsPath;

    juce::String startupProblem;
    juce::File keptCopy;
    bool mayOverwrite = true;

    juce::File bankFile;
    Startup bankFound;

    /** The session kept in the settings under sessionKey, as long as the settings on disk
        hold it: saveNow writes it back under sessionKey.
    */
    juce::String settingsSession;

    struct DeferredSave : public juce::Timer
    {
        explicit DeferredSave (SessionFile& s)
            : owner (s)
        {}
        void timerCallback() override
        {
            stopTimer();
            owner.saveDeferred();
        }
        SessionFile& owner;
    };

    DeferredSave deferredSave { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionFile)
};
