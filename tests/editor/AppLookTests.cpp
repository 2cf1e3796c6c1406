// The window as the desktop app shows it: MIDI learn's guidance, the tooltips, and the
// app's look on the boxes, menus and tooltips when it is the default look.

#include "EditorRig.h"
#include "editor/LearnGuide.h"

using namespace EditorTesting;

namespace
{
    constexpr int learnItem = 1;  // "Learn MIDI for this pedal" in the pedal's menu
    // Pedals are counted from 0, but the processor's learn slot holds the pedal plus one, so this
    // pedal listens as slot 2 and slot 0 means that no pedal is listening.
    constexpr int recordPedal = 1;

    /** What the app offers the window, as the app fills it in, and a note of each call. */
    struct FakeApp
    {
        // Stays the first member, because the tests fill it by position, as in FakeApp app { {
        // "Pedalboard" } }.
        juce::StringArray inputs;
        int settingsShown = 0;

        // Both callbacks keep a pointer to this object and read it at the time of the call, so a
        // later change to inputs shows at the next refresh. Don't copy or move the object once it
        // is installed.
        void install()
        {
            auto& services = AppServices::get();
            services.openMidiInputs = [this]
            { return inputs; };
            services.showAudioSettings = [this]
            { ++settingsShown; };
        }
    };

    /** A rig whose services start empty (a plug-in host) and are emptied again after. */
    struct AppRig : Rig
    {
        // Empties the services on construction, so a FakeApp has to be installed after the rig is
        // made; installed before, it would be wiped here.
        AppRig() { AppServices::get() = {}; }
        // This body runs before the base Rig is taken down, so the callbacks into a test's FakeApp
        // are dropped while the editor still exists.
        ~AppRig() { AppServices::get() = {}; }

        // Goes through the menu's own handler instead of setting the slot, so the box about
        // missing inputs gets its chance to open. Choosing the same pedal a second time stops the
        // learning.
        void chooseLearn (int pedal)
        {
            EditorMenus::midiMenuChosen (pointer(), pedal, learnItem);
            refresh();
        }

        int warmPixelsOnLearnLine()
        {
            return countNear (snapshot(), EditorLayout::learnHint(), colours::warm, 40);
        }
    };

    // Compares the whole text, case included, and returns the first match or nullptr, which
    // callers must check before clicking.
    juce::Button* buttonLabelled (juce::Component& box, const juce::String& text)
    {
        for (auto* button : buttonsOf (box))
            if (button->getButtonText() == text)
                return button;

        return nullptr;
    }

    /** The colour most of an image's pixels have, give or take a few steps per channel. */
    juce::Colour commonestColour (const juce::Image& image)
    {
        // Keyed by the exact colour with its alpha forced to opaque, so a pixel's transparency
        // doesn't split the count, while two shades one step apart are counted separately.
        std::map<juce::uint32, int> counts;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                ++counts[image.getPixelAt (x, y).withAlpha (1.0f).getARGB()];

        // The image needs at least one pixel, since the result is dereferenced without a check. On
        // a tie the lowest ARGB value wins, because the map is sorted and max_element keeps the
        // first maximum.
        const auto commonest = std::max_element (counts.begin(), counts.end(),
                                                 [] (const auto& a, const auto& b)
                                                 { return a.second < b.second; });
        return juce::Colour (commonest->first);
    }
}

//==============================================================================
TEST (AppLearnLine, SaysWhereAListeningPedalListens)
{
    struct Case
    {
        const char* what;
        // When false, nothing is installed and the services stay empty, which is how a plug-in
        // host looks to the window. That differs from an app whose list of inputs is empty: only
        // the app case warns.
        bool inApp;
        juce::StringArray inputs;
        juce::String line;
        bool warns;
    };

    const Case cases[] {
        { "in the app with two inputs open", true, { "Pedalboard", "Keystation 49" }, "LISTENING ON: PEDALBOARD, KEYSTATION 49", false },
        { "in the app with none open", true, {}, TorvelTexts::listeningNoInput, true },
        { "in a plug-in host", false, {}, TorvelTexts::listeningInHost, false }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        AppRig rig;
        FakeApp app { c.inputs };

        if (c.inApp)
            app.install();

        // Before any pedal listens, the line must be the plain hint in all three cases, whatever
        // the services offer.
        rig.refresh();
        EXPECT_EQ (rig.editor->learnLine(), TorvelTexts::learnHint);

        rig.processor.setLearnSlot (recordPedal + 1);
        rig.refresh();
        EXPECT_EQ (rig.editor->learnLine(), c.line);

        if (haveScreen())
        {
            // Checks both directions: the warning must have warm pixels, and the two lines that
            // don't warn must have none.
            EXPECT_EQ (rig.warmPixelsOnLearnLine() > 0, c.warns);
        }

        // Learned, or given up: the hint comes back.
        rig.processor.setLearnSlot (0);
        rig.refresh();
        EXPECT_EQ (rig.editor->learnLine(), TorvelTexts::learnHint);
    }
}

TEST (AppLearnLine, WithNoInputOpenTheAppOffersItsSettings)
{
    SKIP_WITHOUT_SCREEN();

    struct Case
    {
        const char* answer;
        int settingsShown;
    };
    const Case cases[] { { TorvelTexts::openMidiSettings, 1 }, { TorvelTexts::notNow, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        AppRig rig;
        FakeApp app;
        app.install();

        rig.chooseLearn (recordPedal);
        EXPECT_EQ (rig.processor.getLearnSlot(), recordPedal + 1);

        auto* box = openBox();
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getName(), TorvelTexts::noMidiInputTitle);

        auto* button = buttonLabelled (*box, c.answer);
        ASSERT_NE (button, nullptr);
        // The box alone must not open the settings; the count may rise only once the button is
        // clicked.
        EXPECT_EQ (app.settingsShown, 0);

        // triggerClick only posts the click as a message, so the box closes and the settings open
        // during the pumpMessages that follows.
        button->triggerClick();
        pumpMessages();

        EXPECT_EQ (openBox(), nullptr);
        EXPECT_EQ (app.settingsShown, c.settingsShown);

        // The pedal keeps listening either way: a controller opened meanwhile is learned.
        EXPECT_EQ (rig.processor.getLearnSlot(), recordPedal + 1);
    }
}

TEST (AppLearnLine, NoBoxWhenAnInputIsOpenInAHostOrWhenLearningStops)
{
    SKIP_WITHOUT_SCREEN();

    {
        SCOPED_TRACE ("an input is open");
        AppRig rig;
        FakeApp app { { "Pedalboard" } };
        app.install();
        rig.chooseLearn (recordPedal);
        EXPECT_EQ (openBox(), nullptr);
    }
    {
        SCOPED_TRACE ("a plug-in host");
        AppRig rig;
        rig.chooseLearn (recordPedal);
        EXPECT_EQ (rig.processor.getLearnSlot(), recordPedal + 1);
        EXPECT_EQ (openBox(), nullptr);
    }
    {
        SCOPED_TRACE ("learn chosen again stops listening");
        AppRig rig;
        FakeApp app;
        rig.chooseLearn (recordPedal);
        // Installed only now, with no input open, so the first choice starts learning as in a host
        // and opens no box. The second choice then meets the very state that would open one, and
        // must not, because it stops the learning.
        app.install();
        rig.chooseLearn (recordPedal);
        EXPECT_EQ (rig.processor.getLearnSlot(), 0);
        EXPECT_EQ (openBox(), nullptr);
    }
}

TEST (AppLearnLine, RepaintsOnlyWhenItsTextChanges)
{
    SKIP_WITHOUT_SCREEN();

    AppRig rig;
    FakeApp app { { "Pedalboard" } };
    app.install();
    // JUCE drops repaints of a component that isn't visible, so without this the recorder would
    // have nothing to record and the empty checks would prove nothing.
    rig.editor->setVisible (true);
    auto& recorder = RepaintRecorder::attach (*rig.editor);

    const auto refreshed = [&]
    {
        rig.refresh();
        return recorder.take();
    };

    // Demands exactly one rectangle equal to the line's area, so a refresh that also repaints
    // something else, or only part of the line, fails.
    const auto isLearnLine = [] (const juce::RectangleList<int>& areas)
    {
        return areas.getNumRectangles() == 1 && areas.getRectangle (0) == EditorLayout::learnHint();
    };

    // The first refresh may still repaint what opening the window left to draw, so its result is
    // thrown away; from the second on, an unchanged window must repaint nothing.
    refreshed();
    EXPECT_TRUE (refreshed().isEmpty());

    rig.processor.setLearnSlot (recordPedal + 1);
    rig.refresh();  // the pedal's own line changes too: only the next refreshes are the learn line's
    recorder.take();
    EXPECT_TRUE (refreshed().isEmpty()) << "the same inputs, asked again";

    app.inputs.add ("Keystation 49");
    EXPECT_TRUE (isLearnLine (refreshed()));
    EXPECT_TRUE (refreshed().isEmpty());

    app.inputs.clear();
    EXPECT_TRUE (isLearnLine (refreshed()));
    EXPECT_EQ (rig.editor->learnLine(), TorvelTexts::listeningNoInput);
    EXPECT_TRUE (refreshed().isEmpty());
}

//==============================================================================
TEST (AppTooltips, CardsAndTheSessionButtonSayWhatTheyDo)
{
    Rig rig;

    // What the tooltip window asks a component under the mouse for.
    const auto tipOf = [] (juce::Component& c)
    {
        // A component that offers no tooltips gives "(none)", which keeps it apart from one whose
        // tooltip is empty.
        auto* client = dynamic_cast<juce::TooltipClient*> (&c);
        return client != nullptr ? client->getTooltip() : juce::String ("(none)");
    };

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        EXPECT_EQ (tipOf (rig.card (lane)), TorvelTexts::cardTooltip (lane));

    // The loop above compares against the function that makes the text; this line pins the words
    // themselves, and that lane 2 is shown as Loop 3.
    EXPECT_EQ (tipOf (rig.card (2)), "Loop 3: click to select, right-click for clear, export and load; drop a WAV or AIFF to load it");
    EXPECT_EQ (tipOf (rig.editor->getSessionButton()), TorvelTexts::sessionTooltip);
}

//==============================================================================
/** TorvelLook as the default look, as the app sets it, for the length of a test. */
class AppLook : public ::testing::Test
{
protected:
    // A skip returns before the look is set and the test body doesn't run, but TearDown still
    // does, so it has to cope with nothing having been opened.
    void SetUp() override
    {
        if (! haveScreen())
            GTEST_SKIP() << "needs a display; run under xvfb-run";

        juce::LookAndFeel::setDefaultLookAndFeel (&look);
    }

    // Menus and boxes close first, while the look they draw with is still the default. Passing
    // nullptr then returns JUCE to its own look before the member is destroyed.
    void TearDown() override
    {
        closeMenus();
        closeBoxes();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    TorvelLook look;
};

TEST_F (AppLook, AlertsAreDrawnInTheAppsColours)
{
    // As the app's own alerts open: no component of the editor to take a look from.
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, "TORVEL: reset?",
                                        "Reset TORVEL? All six loops and every setting will be lost.",
                                        "Reset", "Cancel", nullptr, nullptr);
    auto* box = openBox();
    ASSERT_NE (box, nullptr);
    // Compares addresses: the box must use this very object, not merely another look with the same
    // colours.
    EXPECT_EQ (&box->getLookAndFeel(), &look);

    const auto picture = box->createComponentSnapshot (box->getLocalBounds());
    EXPECT_COLOUR (commonestColour (picture), colours::panel);
    EXPECT_GT (countNear (picture, picture.getBounds(), colours::ink, 40), 0) << "the message in ink";
}

TEST_F (AppLook, MenusWithoutALookOfTheirOwnTakeTheApps)
{
    // As the wrapper's Options menu opens: no look set, placed at its button.
    juce::TextButton options ("Options");
    options.setBounds (0, 0, 80, 24);
    // The button needs a place on the screen of its own, since the menu is positioned from its
    // screen bounds, whose bottom edge is checked below.
    options.addToDesktop (0);
    options.setVisible (true);

    juce::PopupMenu menu;
    menu.addItem (1, "Audio/MIDI Settings...");
    menu.addItem (2, "Reset to default state");
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&options));
    pumpMessages();

    const auto [menuLook, items] = openMenu();
    EXPECT_EQ (menuLook, &look);
    EXPECT_EQ (items, juce::StringArray ({ "Audio/MIDI Settings...", "Reset to default state" }));

    auto& desktop = juce::Desktop::getInstance();

    // JUCE opens a popup menu as a desktop window named "menu", so it is found by that name among
    // all the desktop's windows.
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != nullptr && window->getName() == "menu")
        {
            EXPECT_EQ (window->getScreenY(), options.getScreenBounds().getBottom()) << "opens under its button";
            const auto picture = window->createComponentSnapshot (window->getLocalBounds());
            EXPECT_COLOUR (commonestColour (picture), colours::panel);
        }

    // Closed here although TearDown does it too, because the button the menu is attached to is a
    // local and is gone before TearDown runs.
    closeMenus();
}

TEST_F (AppLook, TooltipsAreDrawnInTheAppsColours)
{
    juce::TooltipWindow tips;
    // Shows the tip directly, so the test needs neither a mouse over a component nor the hover
    // delay.
    tips.displayTip ({ 100, 100 }, TorvelTexts::sessionTooltip);
    ASSERT_TRUE (tips.isVisible());
    EXPECT_EQ (&tips.getLookAndFeel(), &look);

    const auto picture = tips.createComponentSnapshot (tips.getLocalBounds());
    EXPECT_COLOUR (commonestColour (picture), colours::panel);
    EXPECT_GT (countNear (picture, picture.getBounds(), colours::ink, 40), 0) << "the tip in ink";
    tips.hideTip();
}

TEST_F (AppLook, FileBrowsersUseTheAppsColours)
{
    Scratch scratch;
    juce::FileBrowserComponent browser (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                        scratch.folder, nullptr, nullptr);
    // Gives the browser an area to lay out and paint; the snapshot below needs pixels for
    // commonestColour to count.
    browser.setSize (500, 400);

    // The ids come from different enums, so each is cast to int to give the pairs one common type
    // for the list.
    for (const auto& [id, colour] : { std::pair { (int) juce::DirectoryContentsDisplayComponent::highlightColourId, colours::accent },
                                      std::pair { (int) juce::DirectoryContentsDisplayComponent::textColourId, colours::ink },
                                      std::pair { (int) juce::FileBrowserComponent::filenameBoxBackgroundColourId, colours::bg },
                                      std::pair { (int) juce::ListBox::backgroundColourId, colours::bg } })
        EXPECT_EQ (browser.findColour (id), colour) << std::hex << id;

    const auto picture = browser.createComponentSnapshot (browser.getLocalBounds());
    EXPECT_COLOUR (commonestColour (picture), colours::bg);
}
