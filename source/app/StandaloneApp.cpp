// The desktop app: JUCE's standalone window and plug-in holder, with a settings file and
// a bank file for the session that are checked before they are parsed, kept aside when
// unreadable, and saved whole or not at all; a failed save at quit is told to the player
// before anything is lost.

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "editor/AppServices.h"
#include "editor/EditorZoom.h"
#include "editor/PluginEditor.h"
#include "editor/SaveTarget.h"
#include "editor/Texts.h"
#include "editor/TorvelLook.h"
#include "MidiInputDefaults.h"
#include "plugin/BoundedFile.h"
#include "plugin/PluginProcessor.h"
#include "SessionFile.h"

#include <array>
#include <cmath>
#include <csignal>
#include <iostream>

namespace
{
    constexpr int saveFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles | juce::FileBrowserComponent::warnAboutOverwriting;

    enum class OptionsItem
    {
        audioSettings = 1,
        saveState,
        loadState,
        reset,
        firstZoom = 100,    // then one item for each of EditorZoom::steps
        firstLatency = 200  // then one item for each of latencySteps
    };

    /** The settings key of the zoom the player chose last: by the menu or the window's corner. */
    constexpr const char* zoomKey = "zoom";

    /** The settings key of the player's adjustment of the latency offset, in ms, and its
        choices in the Options menu; the file may hold any value in the range.
    */
    constexpr const char* latencyKey = "latencyAdjustMs";
    constexpr double maxLatencyAdjustMs = 50.0;
    constexpr std::array<int, 23> latencySteps { -50, -40, -30, -20, -15, -10, -7, -5, -3, -2, -1, 0,
                                                 1, 2, 3, 5, 7, 10, 15, 20, 30, 40, 50 };

    /** The latency offset the app gives the processor instead of its Latency offset
        parameter: the audio device's input and output latency plus the player's adjustment.
    */
    struct LatencyOffset
    {
        int inputSamples = 0;
        int outputSamples = 0;
        double rate = 0.0;
        double adjustMs = 0.0;

        int total() const { return inputSamples + outputSamples + (rate > 0.0 ? (int) std::lround (adjustMs * 0.001 * rate) : 0); }
        double toMs (int samples) const { return rate > 0.0 ? 1000.0 * samples / rate : 0.0; }

        bool operator== (const LatencyOffset&) const = default;
    };

    void tellPlayer (const juce::String& title, const juce::String& message)
    {
        for (const auto& paragraph : juce::StringArray::fromLines (message))
            if (paragraph.isNotEmpty())
                std::cerr << "TORVEL: " << paragraph << std::endl;

        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
    }

    /** With TORVEL_TIMINGS set, prints how long each step of the start and the quit took,
        for scripts/measure-restart.sh and the end-to-end test.
    */
    class StepTimes
    {
    public:
        explicit StepTimes (const char* what)
            : name (what)
        {}

        ~StepTimes()
        {
            if (enabled() && steps.isNotEmpty())
                std::cerr << "TORVEL: timings of the " << name << ":" << steps << std::endl;
        }

        void step (const char* what)
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            steps << " " << what << " " << juce::String ((now - last) / 1000.0, 3) << " s;";
            last = now;
        }

        static bool enabled()
        {
            static const bool on = juce::SystemStats::getEnvironmentVariable ("TORVEL_TIMINGS", {}).isNotEmpty();
            return on;
        }

    private:
        const char* name;
        juce::String steps;
        double last = juce::Time::getMillisecondCounterHiRes();
    };

    //==============================================================================
    class TorvelWindow : public juce::StandaloneFilterWindow, private juce::Timer, private juce::ChangeListener
    {
    public:
        explicit TorvelWindow (SessionFile& settings)
            : juce::StandaloneFilterWindow ("TORVEL",
                                            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                                            &settings, false),
              session (settings)
        {
            knownMidiInputs = juce::MidiInput::getAvailableDevices();
            openMidiInputs (MidiInputDefaults::toOpenAtStart (knownMidiInputs, settings));
            pluginHolder->deviceManager.addChangeListener (this);
            updateLatency();
            startTimer (midiPollMs);
        }

        ~TorvelWindow() override
        {
            stopTimer();
            pluginHolder->deviceManager.removeChangeListener (this);
        }

        /** Gives the processor the device's latency plus the player's adjustment, which it
            uses instead of its Latency offset parameter: that one is for plug-in hosts, which
            have no device of their own to ask.
        */
        void updateLatency()
        {
            LatencyOffset now;

            if (auto* device = pluginHolder->deviceManager.getCurrentAudioDevice())
            {
                now.inputSamples = device->getInputLatencyInSamples();
                now.outputSamples = device->getOutputLatencyInSamples();
                now.rate = device->getCurrentSampleRate();
            }

            const auto adjust = session.getDoubleValue (latencyKey, 0.0);
            now.adjustMs = std::isfinite (adjust) ? juce::jlimit (-maxLatencyAdjustMs, maxLatencyAdjustMs, adjust) : 0.0;

            if (auto* torvel = getTorvel())
                torvel->setAppLatency (now.total());

            if (now != latency)
                std::cerr << "TORVEL: latency offset " << juce::jmax (0, now.total()) << " samples (device input "
                          << now.inputSamples << " + output " << now.outputSamples << " samples, adjustment "
                          << now.adjustMs << " ms)" << std::endl;

            latency = now;
        }

        TorvelProcessor* getTorvel() const { return dynamic_cast<TorvelProcessor*> (getAudioProcessor()); }

        TorvelEditor* getEditor() const
        {
            auto* processor = getAudioProcessor();
            return processor != nullptr ? dynamic_cast<TorvelEditor*> (processor->getActiveEditor()) : nullptr;
        }

        /** Opens at the zoom the player chose last; at a first start, at the largest zoom up
            to 100 % at which the whole window, its title bar included, fits the primary
            display. A zoom picked to fit is not remembered: a larger screen gets a larger one.
        */
        void openAtStartZoom()
        {
            const auto remembered = (float) session.getDoubleValue (zoomKey, 0.0);
            auto* editor = getEditor();

            if (editor == nullptr)
                return;

            // Title bar, borders, and the input-muted notice when it shows: all that is not the editor.
            const juce::Point<int> frame { getWidth() - editor->getWidth(), getHeight() - editor->getHeight() };
            const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;

            showZoom (remembered > 0.0f ? remembered : EditorZoom::largestFitting (area.getBottomRight() - area.getPosition(), frame));

            // The wrapper placed the window for its size at 100 %; the place it had counts.
            if (session.containsKey ("windowX") && session.containsKey ("windowY"))
                setTopLeftPosition (session.getIntValue ("windowX"), session.getIntValue ("windowY"));
            else
                setCentrePosition (area.getCentre());

            keepOnScreen();
            following = true;
        }

        /** Resizes the window to a zoom and keeps it on its screen. */
        void showZoom (float zoom)
        {
            if (auto* editor = getEditor())
            {
                const juce::ScopedValueSetter<bool> ownChange (following, false);
                editor->setZoom (zoom);
                shownZoom = editor->getZoom();
                keepOnScreen();
            }
        }

        // The window follows the editor's size; a size the player gave it is remembered.
        void resized() override
        {
            juce::StandaloneFilterWindow::resized();

            if (auto* editor = following ? getEditor() : nullptr; editor != nullptr && editor->getZoom() != shownZoom)
            {
                shownZoom = editor->getZoom();
                session.setValue (zoomKey, (double) shownZoom);
            }
        }

        /** Saves the session and quits, or, when the save fails, asks what to do first. */
        void requestQuit()
        {
            if (asking)
                return;

            StepTimes times ("quit's save");
            auto saved = saveLoops (times);
            session.setValue ("windowX", getX());
            session.setValue ("windowY", getY());

            // The settings are saved even when the loops were not: they do not hold them.
            const auto settingsSaved = session.saveNow();
            times.step ("settings file");

            if (saved.wasOk())
                saved = settingsSaved;

            if (saved.wasOk())
                return juce::JUCEApplicationBase::quit();

            askBeforeQuitting ("The session could not be saved: " + saved.getErrorMessage() + ".");
        }

        /** Writes the loops and the parameters to the bank file (the wrapper's own save
            would put them base64-encoded into the settings).
        */
        juce::Result saveLoops (StepTimes& times)
        {
            auto* processor = getAudioProcessor();

            if (processor == nullptr)
                return juce::Result::ok();

            juce::MemoryBlock state;
            processor->getStateInformation (state);
            times.step ("state");

            auto saved = session.saveSession (state);
            times.step ("bank file");
            return saved;
        }

        bool quitWithoutSaving() const noexcept { return leaveUnsaved; }

        /** Moves the window as little as it takes to lie on its display, its top left corner
            first when it is larger.
        */
        void keepOnScreen()
        {
            const auto bounds = getBounds();
            const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds)->userArea;
            setTopLeftPosition (juce::jlimit (area.getX(), juce::jmax (area.getX(), area.getRight() - bounds.getWidth()), bounds.getX()),
                                juce::jlimit (area.getY(), juce::jmax (area.getY(), area.getBottom() - bounds.getHeight()), bounds.getY()));
        }

        void closeButtonPressed() override { requestQuit(); }

        /** Gives the keyboard to the editor, so keys 1 to 5 and the space bar play the
            pedals without a click first; a text box being edited keeps it.
        */
        void focusEditor()
        {
            auto* processor = getAudioProcessor();
            auto* editor = processor != nullptr ? processor->getActiveEditor() : nullptr;

            // A box in front of the window keeps the keys until it closes.
            if (editor != nullptr && editor->isShowing() && ! editor->hasKeyboardFocus (true) && ! editor->isCurrentlyBlockedByAnotherModalComponent())
                editor->grabKeyboardFocus();
        }

    private:
        // The window itself takes the focus when it is activated with nothing focused in it.
        void focusGained (FocusChangeType) override { focusEditor(); }

        void activeWindowStatusChanged() override
        {
            juce::StandaloneFilterWindow::activeWindowStatusChanged();

            if (isActiveWindow())
                focusEditor();
        }

        void openMidiInputs (const MidiInputDefaults::Devices& devices)
        {
            for (const auto& device : devices)
                pluginHolder->deviceManager.setMidiInputDeviceEnabled (device.identifier, true);
        }

        // A new device, or the same with other settings.
        void changeListenerCallback (juce::ChangeBroadcaster*) override { updateLatency(); }

        // A MIDI input plugged in while the app runs opens at once, as at a first start. The
        // device's latency is asked again too: a JACK server reports it by the connections.
        void timerCallback() override
        {
            updateLatency();
            auto available = juce::MidiInput::getAvailableDevices();

            if (available == knownMidiInputs)
                return;

            openMidiInputs (MidiInputDefaults::toOpenOnChange (available, knownMidiInputs));
            knownMidiInputs = std::move (available);
        }

        void askBeforeQuitting (const juce::String& problem)
        {
            std::cerr << "TORVEL: " << problem << std::endl;
            asking = true;

            juce::Component::SafePointer<TorvelWindow> window (this);
            juce::AlertWindow::showYesNoCancelBox (juce::MessageBoxIconType::WarningIcon,
                                                   "TORVEL: session not saved",
                                                   problem + "\nYour loops are still here. Save them as a loop bank "
                                                             "somewhere else before quitting?",
                                                   "Save bank elsewhere...",
                                                   "Quit without saving",
                                                   "Keep running",
                                                   this,
                                                   juce::ModalCallbackFunction::create ([window] (int result)
                                                                                        {
                                                       if (window != nullptr)
                                                           window->quitChoiceMade (result); }));
        }

        void quitChoiceMade (int result)
        {
            asking = false;

            if (result == 1)
            {
                saveBankThen ([this] (const juce::Result& saved)
                              {
                    if (saved.wasOk())
                    {
                        leaveUnsaved = true;
                        juce::JUCEApplicationBase::quit();
                    }
                    else
                    {
                        askBeforeQuitting ("The loop bank was not saved either: " + saved.getErrorMessage() + ".");
                    } });
            }
            else if (result == 2)
            {
                leaveUnsaved = true;
                juce::JUCEApplicationBase::quit();
            }
        }

        /** Lets the player pick a file and writes the whole state there. */
        void saveBankThen (std::function<void (const juce::Result&)> done)
        {
            chooser = std::make_unique<juce::FileChooser> ("Save loop bank", pluginHolder->getLastFile(), "*.torvel");

            juce::Component::SafePointer<TorvelWindow> window (this);
            chooser->launchAsync (saveFlags, [window, done = std::move (done)] (const juce::FileChooser& fc)
                                  {
                if (window == nullptr || fc.getResult() == juce::File())
                    return;

                window->pluginHolder->setLastFile (fc);

                SaveTarget::saveThen (fc.getResult(), TorvelTexts::bankExtension, window.getComponent(),
                                      [window, done] (const juce::File& target)
                {
                    auto* torvel = window != nullptr ? window->getTorvel() : nullptr;
                    done (torvel != nullptr ? torvel->saveState (target) : juce::Result::fail ("there is no processor"));
                }); });
        }

        // The wrapper's Options menu, with a save that is checked and says why it failed.
        void buttonClicked (juce::Button* button) override
        {
            juce::PopupMenu m;
            m.addItem ((int) OptionsItem::audioSettings, TRANS ("Audio/MIDI Settings..."));
            m.addSeparator();
            m.addSubMenu (TorvelTexts::zoomMenu, zoomMenu());
            updateLatency();
            m.addSubMenu (TorvelTexts::latencyMenu (latency.toMs (juce::jmax (0, latency.total()))), latencyMenu());
            m.addSeparator();
            m.addItem ((int) OptionsItem::saveState, TRANS ("Save current state..."));
            m.addItem ((int) OptionsItem::loadState, TRANS ("Load a saved state..."));
            m.addSeparator();
            m.addItem ((int) OptionsItem::reset, TRANS ("Reset to default state"));

            juce::Component::SafePointer<TorvelWindow> window (this);
            m.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (button), [window] (int result)
                             {
                if (window != nullptr)
                    window->optionChosen (result); });
        }

        juce::PopupMenu zoomMenu() const
        {
            juce::PopupMenu menu;
            const auto* editor = getEditor();
            const auto current = editor != nullptr ? EditorZoom::stepOf (editor->getZoom()) : -1;

            for (int i = 0; i < (int) EditorZoom::steps.size(); ++i)
                menu.addItem ((int) OptionsItem::firstZoom + i, TorvelTexts::zoomChoice (EditorZoom::steps[(size_t) i]),
                              editor != nullptr, i == current);

            return menu;
        }

        juce::PopupMenu latencyMenu() const
        {
            juce::PopupMenu menu;
            menu.addItem (-1, TorvelTexts::deviceLatency (latency.toMs (latency.inputSamples), latency.toMs (latency.outputSamples)), false);

            if (latency.total() < 0)
                menu.addItem (-1, TorvelTexts::latencyBelowZero, false);

            menu.addSectionHeader (TorvelTexts::latencyAdjustment);

            for (int i = 0; i < (int) latencySteps.size(); ++i)
                menu.addItem ((int) OptionsItem::firstLatency + i, TorvelTexts::latencyChoice (latencySteps[(size_t) i]),
                              true, latency.adjustMs == latencySteps[(size_t) i]);

            return menu;
        }

        void optionChosen (int result)
        {
            const auto zoomStep = result - (int) OptionsItem::firstZoom;
            const auto latencyStep = result - (int) OptionsItem::firstLatency;

            if (latencyStep >= 0 && latencyStep < (int) latencySteps.size())
            {
                session.setValue (latencyKey, (double) latencySteps[(size_t) latencyStep]);
                updateLatency();
                return;
            }

            if (zoomStep >= 0 && zoomStep < (int) EditorZoom::steps.size())
            {
                showZoom ((float) EditorZoom::steps[(size_t) zoomStep] / 100.0f);
                session.setValue (zoomKey, (double) shownZoom);
            }
            else if (result == (int) OptionsItem::saveState)
            {
                saveBankThen ([] (const juce::Result& saved)
                              {
                    if (saved.failed())
                        tellPlayer ("TORVEL: state not saved", "The state was not saved: " + saved.getErrorMessage()
                                                               + ". Any file already there is unchanged."); });
            }
            else if (result == (int) OptionsItem::audioSettings)
            {
                handleMenuResult (1);
            }
            else if (result == (int) OptionsItem::loadState)
            {
                loadState();
            }
            else if (result == (int) OptionsItem::reset)
            {
                confirmReset();
            }
        }

        /** The wrapper's reset, asked first as a lane's clear is: it loses every loop at once. */
        void confirmReset()
        {
            juce::Component::SafePointer<TorvelWindow> window (this);
            juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon,
                                                "TORVEL: reset?",
                                                "Reset TORVEL? All six loops and every setting will be lost.",
                                                "Reset", "Cancel", this,
                                                juce::ModalCallbackFunction::create ([window] (int result)
                                                                                     {
                if (result != 0 && window != nullptr)
                {
                    window->resetKeepingZoom();
                    window->focusEditor();   // the reset made a new editor
                } }));
        }

        /** The wrapper's reset makes a new processor and window at 100 %; the zoom stays. */
        void resetKeepingZoom()
        {
            const auto zoom = shownZoom;

            {
                const juce::ScopedValueSetter<bool> ownChange (following, false);
                handleMenuResult (4);
            }

            updateLatency();  // the reset made a new processor
            showZoom (zoom);

            // Saved at once, so that the lanes come back empty after a crash too.
            StepTimes times ("reset's save");

            if (const auto saved = saveLoops (times); saved.failed())
                std::cerr << "TORVEL: the reset session was not saved: " << saved.getErrorMessage() << std::endl;
        }

        /** The wrapper's loader, with the bank loader's size limit and its word on a refusal. */
        void loadState()
        {
            chooser = std::make_unique<juce::FileChooser> ("Load a saved state", pluginHolder->getLastFile(), "*");

            juce::Component::SafePointer<TorvelWindow> window (this);
            chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                  [window] (const juce::FileChooser& fc)
                                  {
                                      auto* torvel = window != nullptr ? window->getTorvel() : nullptr;
                                      const auto file = fc.getResult();

                                      if (torvel == nullptr || file == juce::File())
                                          return;

                                      window->pluginHolder->setLastFile (fc);
                                      const auto read = BoundedFile::read (file, (size_t) StateFormat::maxBytes);

                                      if (! read.ok())
                                          return tellPlayer ("TORVEL: state not loaded", "This file could not be read: " + read.reason + ". Your current loops were kept.");

                                      if (const auto loaded = torvel->loadState (read.data.getData(), (int) read.data.getSize()); loaded.failed())
                                          tellPlayer ("TORVEL: state not loaded", "This is not a valid TORVEL state (" + loaded.getErrorMessage() + "). Your current loops were kept.");
                                  });
        }

        static constexpr int midiPollMs = 1000;

        SessionFile& session;
        MidiInputDefaults::Devices knownMidiInputs;
        std::unique_ptr<juce::FileChooser> chooser;
        LatencyOffset latency { -1 };
        float shownZoom = 1.0f;
        bool following = false;
        bool asking = false;
        bool leaveUnsaved = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelWindow)
    };

    //==============================================================================
    class TorvelApp : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return JucePlugin_Name; }
        const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
        bool moreThanOneInstanceAllowed() override { return true; }
        void anotherInstanceStarted (const juce::String&) override {}

        void initialise (const juce::String&) override
        {
            // A save past the file-size limit (ulimit -f) then fails with EFBIG and says so,
            // instead of the signal ending the app with the session unsaved. It cannot fail
            // for a valid signal other than SIGKILL and SIGSTOP.
            (void) std::signal (SIGXFSZ, SIG_IGN);

            // Every window the app opens (the wrapper's, its menus, alerts, file dialogs and
            // settings) takes the app's look, before any of them exists.
            look = std::make_unique<TorvelLook>();
            juce::LookAndFeel::setDefaultLookAndFeel (look.get());

            StepTimes times ("start");
            session = std::make_unique<SessionFile> (SessionFile::defaultFile());
            times.step ("settings file");
            window = std::make_unique<TorvelWindow> (*session);
            times.step ("window and audio device");

            offerServices (*window);

            if (auto* torvel = window->getTorvel())
                session->restoreSession (*torvel);

            times.step ("bank file");

            window->openAtStartZoom();
            window->setVisible (true);
            window->focusEditor();
            times.step ("window shown");

            if (session->getStartupProblem().isNotEmpty())
                tellPlayer ("TORVEL: last session not restored", session->getStartupProblem());
        }

        void shutdown() override
        {
            StepTimes times ("shutdown");
            AppServices::get() = {};
            const auto leaveUnsaved = window != nullptr && window->quitWithoutSaving();
            window = nullptr;
            times.step ("window, audio device and processor");

            if (session != nullptr && ! leaveUnsaved && session->hasUnsavedChanges())
                if (const auto saved = session->saveNow(); saved.failed())
                    std::cerr << "TORVEL: the settings were not saved: " << saved.getErrorMessage() << std::endl;

            session = nullptr;
            times.step ("settings file");

            // Boxes still open are deleted by JUCE's own shutdown, after this object: none
            // holds the look itself, they ask for the default one, which goes back to JUCE's.
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            look = nullptr;
        }

        void systemRequestedQuit() override
        {
            if (window != nullptr)
                window->requestQuit();
            else
                quit();
        }

    private:
        /** What the window may ask of the app: the input mute, the open MIDI inputs, the settings. */
        static void offerServices (TorvelWindow& w)
        {
            auto& services = AppServices::get();
            auto* holder = w.pluginHolder.get();

            services.isInputMuted = [holder]
            { return (bool) holder->getMuteInputValue().getValue(); };
            services.showAudioSettings = [holder]
            { holder->showAudioSettingsDialog(); };
            services.openMidiInputs = [holder]
            {
                juce::StringArray names;

                for (const auto& device : juce::MidiInput::getAvailableDevices())
                    if (holder->deviceManager.isMidiInputDeviceEnabled (device.identifier))
                        names.add (device.name);

                return names;
            };
        }

        std::unique_ptr<TorvelLook> look;
        std::unique_ptr<SessionFile> session;
        std::unique_ptr<TorvelWindow> window;
    };
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new TorvelApp(); }
