#include "SessionFile.h"

#include "plugin/BoundedFile.h"
#include "plugin/FileWriting.h"
#include "plugin/PluginProcessor.h"
#include "plugin/XmlGuard.h"

#include <cstdio>
#include <iostream>
#include <utility>

namespace
{
    // The session is stored as base64, a third larger than the state itself.
    constexpr size_t maxSettingsBytes = (size_t) StateFormat::maxBytes / 3 * 4 + 2000000;
    constexpr int maxSettingsTags = 1024;
    constexpr int saveDelayMilliseconds = 3000;

    /** What the app starts with when the settings are kept aside: the loops come back
        from the bank file when there is one.
    */
    juce::String startsWithoutSettings (const juce::File& settingsFile)
    {
        const auto bank = SessionFile::bankFileFor (settingsFile);
        return bank.existsAsFile() ? "its default settings and the loops of " + bank.getFullPathName()
                                   : juce::String ("empty lanes");
    }

    juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "TORVEL";
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        options.osxLibrarySubFolder = "Application Support";

        // JUCE's own save neither checks its writes nor keeps an unreadable file; saveNow does.
        options.doNotSave = true;
        options.millisecondsBeforeSaving = -1;
        return options;
    }
}

//==============================================================================
juce::File SessionFile::defaultFile()
{
    return settingsOptions().getDefaultFile();
}

juce::File SessionFile::bankFileFor (const juce::File& settingsFile)
{
    return settingsFile.withFileExtension ("bank");
}

SessionFile::SessionFile (const juce::File& settingsFile)
    : SessionFile (settingsFile, examine (settingsFile))
{
}

SessionFile::SessionFile (const juce::File& settingsFile, const Startup& startup)
    // JUCE reads the file it is given at once: one that stayed in place unreadable (it
    // could not be kept aside) may be a pipe that blocks or a device without end.
    : juce::PropertiesFile (startup.mayOverwrite ? settingsFile : juce::File(), settingsOptions()),
      settingsPath (settingsFile),
      bankFile (bankFileFor (settingsFile))
{
    FileWriting::removeStaleTemporaries (bankFile);
    adopt (startup);

    if (startupProblem.isEmpty() && ! isValidFile())
        adopt (keepAside (settingsFile, "it could not be read as a settings file", startsWithout()));

    // Values are parsed again later (the audio device setup at start, every XML value at a
    // save), and entities in an attribute can spell out what the file itself could not hold.
    if (startupProblem.isEmpty())
    {
        for (const auto& value : getAllProperties().getAllValues())
        {
            if (value.trimStart().startsWithChar ('<') && XmlGuard::check (value.toStdString(), { maxSettingsBytes, maxSettingsTags }).isNotEmpty())
            {
                adopt (keepAside (settingsFile, "one of its settings is not safe XML", startsWithout()));
                break;
            }
        }
    }

    // Taken out without a change notice: the settings on disk still hold it.
    if (startupProblem.isEmpty() && containsKey (sessionKey))
    {
        settingsSession = getValue (sessionKey);
        getAllProperties().remove (sessionKey);
    }
}

SessionFile::~SessionFile()
{
    deferredSave.stopTimer();
}

void SessionFile::propertyChanged()
{
    setNeedsToBeSaved (true);
    sendChangeMessage();
    deferredSave.startTimer (saveDelayMilliseconds);
}

void SessionFile::saveDeferred()
{
    // Quitting saves again and tells the player when that fails too.
    if (! hasUnsavedChanges())
        return;

    if (const auto saved = saveNow(); saved.failed())
        std::cerr << "TORVEL: the settings were not saved: " << saved.getErrorMessage() << std::endl;
}

SessionFile::Startup SessionFile::examine (const juce::File& file)
{
    FileWriting::removeStaleTemporaries (file);

    const auto read = BoundedFile::read (file, maxSettingsBytes);

    if (read.problem == BoundedFile::Problem::missing)
        return {};

    const auto without = startsWithoutSettings (file);

    if (! read.ok())
        return keepAside (file, read.reason, without);

    const auto problem = XmlGuard::check ({ static_cast<const char*> (read.data.getData()), read.data.getSize() },
                                          { maxSettingsBytes, maxSettingsTags });

    if (problem.isNotEmpty())
        return keepAside (file, problem, without);

    return {};
}

juce::String SessionFile::startsWithout() const
{
    return startsWithoutSettings (settingsPath);
}

SessionFile::Startup SessionFile::keepAside (const juce::File& file, const juce::String& reason, const juce::String& startsWith)
{
    Startup result;
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y-%m-%d-%H%M%S");
    const auto stem = file.getFileName() + ".unreadable-" + stamp;

    auto copy = file.getSiblingFile (stem);

    for (int n = 2; copy.exists(); ++n)
        copy = file.getSiblingFile (stem + "-" + juce::String (n));

    // A rename needs no space, so it works on a full disk too. JUCE's move would copy
    // when the rename fails, and a copy reads what is there: a pipe blocks, a link to
    // /dev/zero never ends. A link is renamed itself, never what it points to.
    if (::rename (file.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) == 0)
    {
        result.copy = copy;
        result.problem = "The last session could not be restored: " + file.getFullPathName() + " was unreadable (" + reason + "). It was kept as " + copy.getFullPathName() + ", and TORVEL starts with " + startsWith + ".";
        return result;
    }

    result.mayOverwrite = false;
    result.problem = "The last session could not be restored: " + file.getFullPathName() + " was unreadable (" + reason + "), and it could not be kept aside, so TORVEL will not save over it. Move it away " + "before you quit to keep this session.";
    return result;
}

void SessionFile::adopt (const Startup& found)
{
    startupProblem = found.problem;
    keptCopy = found.copy;
    mayOverwrite = found.mayOverwrite;

    // Nothing read from a kept-aside file may be written back.
    if (startupProblem.isNotEmpty())
    {
        clear();
        settingsSession.clear();
    }
}

juce::String SessionFile::getStartupProblem() const
{
    return juce::StringArray { startupProblem, bankFound.problem }.joinIntoString ("\n\n").trim();
}

//==============================================================================
void SessionFile::restoreSession (TorvelProcessor& processor)
{
    if (settingsSession.isNotEmpty())
        return restoreEarlierSession (processor);

    const auto read = BoundedFile::read (bankFile, (size_t) StateFormat::maxBytes);

    if (read.problem == BoundedFile::Problem::missing)
        return;

    // A folder or a pipe in the bank's place is moved aside now, not found at quit.
    if (! read.ok())
        return keepBankAside (read.reason);

    if (const auto loaded = processor.loadState (read.data.getData(), (int) read.data.getSize()); loaded.failed())
        keepBankAside (loaded.getErrorMessage());
}

void SessionFile::restoreEarlierSession (TorvelProcessor& processor)
{
    juce::MemoryBlock state;

    if (! state.fromBase64Encoding (settingsSession) || state.getSize() == 0 || processor.loadState (state.getData(), (int) state.getSize()).failed())
        return adopt (keepAside (settingsPath, "its saved session was damaged", "empty lanes"));

    // The bank file first, then the settings without the session: a crash in between
    // leaves the same session in both, and the settings' wins.
    if (const auto moved = writeBank (state.getData(), state.getSize()); moved.failed())
    {
        std::cerr << "TORVEL: the session stays in the settings file for now: " << moved.getErrorMessage() << std::endl;
        return;
    }

    const auto earlier = std::exchange (settingsSession, {});

    if (const auto saved = saveNow(); saved.failed())
    {
        settingsSession = earlier;
        std::cerr << "TORVEL: the session stays in the settings file for now: " << saved.getErrorMessage() << std::endl;
    }
}

void SessionFile::keepBankAside (const juce::String& reason)
{
    bankFound = keepAside (bankFile, reason, "empty lanes");
}

juce::Result SessionFile::saveSession (const juce::MemoryBlock& state)
{
    // Until the settings without the session are on disk, a newer session in the bank
    // file would lose to the older one in the settings.
    if (settingsSession.isNotEmpty())
    {
        settingsSession = state.toBase64Encoding();
        setNeedsToBeSaved (true);
        return juce::Result::ok();
    }

    return writeBank (state.getData(), state.getSize());
}

juce::Result SessionFile::writeBank (const void* data, size_t size)
{
    if (! bankFound.mayOverwrite)
        return juce::Result::fail ("the unreadable bank file " + bankFile.getFullPathName() + " could not be kept aside, so it is not overwritten");

    if (! bankFile.getParentDirectory().createDirectory())
        return juce::Result::fail ("the folder " + bankFile.getParentDirectory().getFullPathName() + " could not be made");

    return FileWriting::replaceAtomically (bankFile, data, size);
}

//==============================================================================
juce::Result SessionFile::saveNow()
{
    if (! mayOverwrite)
        return juce::Result::fail ("the unreadable settings file " + settingsPath.getFullPathName() + " could not be kept aside, so it is not overwritten");

    // The layout PropertiesFile writes and reads: one VALUE element per key, holding
    // XML values as child elements.
    juce::XmlElement doc ("PROPERTIES");
    const auto& values = getAllProperties();

    for (int i = 0; i < values.size(); ++i)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        const auto value = values.getAllValues()[i];
        e->setAttribute ("name", values.getAllKeys()[i]);

        std::unique_ptr<juce::XmlElement> child;

        if (value.trimStart().startsWithChar ('<') && XmlGuard::check (value.toStdString(), { maxSettingsBytes, maxSettingsTags }).isEmpty())
            child = juce::parseXML (value);

        if (child != nullptr)
            e->addChildElement (child.release());
        else
            e->setAttribute ("val", value);
    }

    if (settingsSession.isNotEmpty())
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", sessionKey);
        e->setAttribute ("val", settingsSession);
    }

    juce::MemoryOutputStream text;
    doc.writeTo (text, {});

    if (! settingsPath.getParentDirectory().createDirectory())
        return juce::Result::fail ("the folder " + settingsPath.getParentDirectory().getFullPathName() + " could not be made");

    auto saved = FileWriting::replaceAtomically (settingsPath, text.getData(), text.getDataSize());

    if (saved.wasOk())
        setNeedsToBeSaved (false);

    return saved;
}
