#include "SessionFile.h"

#include "plugin/FileWriting.h"
#include "plugin/PluginProcessor.h"
#include "plugin/XmlGuard.h"

#include <iostream>

namespace
{
    // The session is stored as base64, a third larger than the state itself.
    constexpr size_t maxSettingsBytes = (size_t) TorvelProcessor::maxStateBytes / 3 * 4 + 2000000;
    constexpr int maxSettingsTags = 1024;
    constexpr int saveDelayMilliseconds = 3000;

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

SessionFile::SessionFile (const juce::File& settingsFile)
    : SessionFile (settingsFile, examine (settingsFile))
{
}

SessionFile::SessionFile (const juce::File& settingsFile, Startup startup)
    : juce::PropertiesFile (settingsFile, settingsOptions())
{
    adopt (startup);

    if (startupProblem.isEmpty() && ! isValidFile())
        adopt (keepAside (settingsFile, "it could not be read as a settings file"));

    // Values are parsed again later (the audio device setup at start, every XML value at a
    // save), and entities in an attribute can spell out what the file itself could not hold.
    if (startupProblem.isEmpty())
    {
        for (const auto& value : getAllProperties().getAllValues())
        {
            const auto text = value.toStdString();

            if (value.trimStart().startsWithChar ('<') && XmlGuard::check (text, { maxSettingsBytes, maxSettingsTags }).isNotEmpty())
            {
                adopt (keepAside (settingsFile, "one of its settings is not safe XML"));
                break;
            }
        }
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

    if (! file.existsAsFile())
        return {};

    if ((size_t) file.getSize() > maxSettingsBytes)
        return keepAside (file, "it is too large");

    juce::MemoryBlock data;

    if (! file.loadFileAsData (data))
        return keepAside (file, "it could not be read");

    const auto problem = XmlGuard::check ({ static_cast<const char*> (data.getData()), data.getSize() },
                                          { maxSettingsBytes, maxSettingsTags });

    if (problem.isNotEmpty())
        return keepAside (file, problem);

    return {};
}

SessionFile::Startup SessionFile::keepAside (const juce::File& file, const juce::String& reason)
{
    Startup result;
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y-%m-%d-%H%M%S");
    const auto stem = file.getFileName() + ".unreadable-" + stamp;

    auto copy = file.getSiblingFile (stem);

    for (int n = 2; copy.exists(); ++n)
        copy = file.getSiblingFile (stem + "-" + juce::String (n));

    // A rename needs no space, so it works on a full disk too.
    if (file.moveFileTo (copy))
    {
        result.copy = copy;
        result.problem = "The last session could not be restored: " + file.getFullPathName() + " was unreadable ("
                       + reason + "). It was kept as " + copy.getFullPathName() + ", and TORVEL starts with empty lanes.";
        return result;
    }

    result.mayOverwrite = false;
    result.problem = "The last session could not be restored: " + file.getFullPathName() + " was unreadable ("
                   + reason + "), and it could not be kept aside, so TORVEL will not save over it. Move it away "
                   + "before you quit to keep this session.";
    return result;
}

void SessionFile::adopt (const Startup& found)
{
    startupProblem = found.problem;
    keptCopy = found.copy;
    mayOverwrite = found.mayOverwrite;

    // Nothing read from a kept-aside file may be written back.
    if (startupProblem.isNotEmpty())
        clear();
}

void SessionFile::checkRestoredSession (int refusedStates)
{
    if (startupProblem.isNotEmpty())
        return;

    const auto stored = getValue (sessionKey);

    if (stored.isEmpty())
        return;

    juce::MemoryBlock data;

    if (data.fromBase64Encoding (stored) && data.getSize() > 0 && refusedStates == 0)
        return;

    adopt (keepAside (getFile(), "its saved session was damaged"));
}

juce::Result SessionFile::saveNow()
{
    if (! mayOverwrite)
        return juce::Result::fail ("the unreadable settings file " + getFile().getFullPathName()
                                   + " could not be kept aside, so it is not overwritten");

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

        if (value.trimStart().startsWithChar ('<')
            && XmlGuard::check (value.toStdString(), { maxSettingsBytes, maxSettingsTags }).isEmpty())
            child = juce::parseXML (value);

        if (child != nullptr)
            e->addChildElement (child.release());
        else
            e->setAttribute ("val", value);
    }

    juce::MemoryOutputStream text;
    doc.writeTo (text, {});

    if (! getFile().getParentDirectory().createDirectory())
        return juce::Result::fail ("the folder " + getFile().getParentDirectory().getFullPathName() + " could not be made");

    const auto saved = FileWriting::replaceAtomically (getFile(), text.getData(), text.getDataSize());

    if (saved.wasOk())
        setNeedsToBeSaved (false);

    return saved;
}
