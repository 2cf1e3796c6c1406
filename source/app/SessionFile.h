#pragma once

#include <juce_data_structures/juce_data_structures.h>

//==============================================================================
/** The app's settings file, which also holds the last session with all its loops.

    JUCE's parser only sees the file after the same checks the state reader makes; a
    file that fails them, cannot be parsed, or holds a session the processor refuses is
    kept aside under a name of its own before anything could overwrite it. Saving goes
    through a checked, synced temporary file, so a failed save keeps the old file and
    says why. Message thread only.
*/
class SessionFile  : public juce::PropertiesFile
{
public:
    /** The key under which the wrapper stores the processor's state. */
    static constexpr const char* sessionKey = "filterState";

    /** Where the app keeps its settings: ~/.config/TORVEL.settings. */
    static juce::File defaultFile();

    /** Checks, keeps aside if needed, and reads the file; removes stale temporaries first. */
    explicit SessionFile (const juce::File& settingsFile);
    ~SessionFile() override;

    /** Call once the processor has been given the stored session, with the number of
        states it refused meanwhile: a session that did not come back is kept aside.
    */
    void checkRestoredSession (int refusedStates);

    /** Empty when the last session came back (or there was none); otherwise what the
        player should be told.
    */
    const juce::String& getStartupProblem() const noexcept     { return startupProblem; }

    /** The copy of an unreadable file, or File() when none was needed or it failed. */
    const juce::File& getKeptCopy() const noexcept             { return keptCopy; }

    /** Writes every setting to the file, whole or not at all. */
    juce::Result saveNow();

    /** True when something changed since the file was read or last saved. */
    bool hasUnsavedChanges() const                             { return needsToBeSaved(); }

private:
    struct Startup
    {
        juce::String problem;
        juce::File copy;
        bool mayOverwrite = true;
    };

    SessionFile (const juce::File& settingsFile, Startup startup);

    /** A change is saved a few seconds later, as JUCE's own settings are. */
    void propertyChanged() override;
    void saveDeferred();

    static Startup examine (const juce::File& file);
    static Startup keepAside (const juce::File& file, const juce::String& reason);
    void adopt (const Startup& found);

    juce::String startupProblem;
    juce::File keptCopy;
    bool mayOverwrite = true;

    struct DeferredSave  : public juce::Timer
    {
        explicit DeferredSave (SessionFile& s) : owner (s) {}
        void timerCallback() override   { stopTimer(); owner.saveDeferred(); }
        SessionFile& owner;
    };

    DeferredSave deferredSave { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionFile)
};
