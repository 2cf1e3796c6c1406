#pragma once

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "FileFixtures.h"
#include "ProcessorFixtures.h"
#include "RepaintRecorder.h"
#include "editor/EditorMenus.h"
#include "editor/PluginEditor.h"
#include "editor/Texts.h"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <filesystem>
#include <map>

//==============================================================================
// The editor tests' rig: the real processor and editor, and the screen, boxes and menus around them.
namespace juce
{
    // JUCE's own message pump, used here to deliver the asynchronous work of dismissed boxes.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace EditorTesting
{
    namespace colours = TorvelColours;

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 480;  // 100 blocks make one second
    constexpr int blocksPerSecond = 100;

    inline const juce::Colour selectedBody { 0xff4d202d };
    inline const juce::Colour cardOutline { 0xff66303d };
    inline const juce::Colour pedalIdleIndicator { 0xffa5606c };
    inline const juce::Colour pedalOutline { 0xff8d4553 };
    inline const juce::Colour knobTrack { 0xff66313c };

    //==============================================================================
    /** JUCE's standalone app installs X error handlers that ignore the errors of a screen
        without a window manager (missing WM_STATE and friends); a test process gets Xlib's
        default handler, which exits. Install the same kind of handler here.
    */
    inline void ignoreXErrors()
    {
        static const bool installed = []
        {
            using Handler = int (*) (void*, void*);
            using SetHandler = Handler (*) (Handler);

            if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW))
                if (auto setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                    setHandler ([] (void*, void*)
                                { return 0; });

            return true;
        }();

        juce::ignoreUnused (installed);
    }

    /** Boxes and dialogs need a screen: run under xvfb-run to test them too. */
    inline bool haveScreen()
    {
        ignoreXErrors();
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

#define SKIP_WITHOUT_SCREEN() \
    if (! haveScreen())       \
    GTEST_SKIP() << "needs a display; run under xvfb-run"

    inline void pumpMessages()
    {
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
    }

    inline void closeBoxes()
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages();
    }

    inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    inline int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 3)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (near (image.getPixelAt (x, y), colour, tolerance))
                    ++count;

        return count;
    }

    inline std::string hex (juce::Colour c)
    {
        return c.toDisplayString (false).toStdString();
    }

#define EXPECT_COLOUR(actual, expected) \
    EXPECT_TRUE (near ((actual), (expected))) << hex (actual) << " != " << hex (expected)

    //==============================================================================
    inline juce::MouseEvent mouseEvent (juce::Component& target, juce::ModifierKeys mods)
    {
        const auto centre = target.getLocalBounds().getCentre().toFloat();
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), centre, mods,
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &target, &target, now, centre, now, 1, false);
    }

    inline const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };
    inline const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };

    //==============================================================================
    /** A prepared processor driven through processBlock, with its real editor. */
    struct Rig
    {
        Rig()
        {
            ignoreXErrors();
            host.keepOutput = false;
            processor.setParameterValue ("sync", 0.0f);
            editor = std::make_unique<TorvelEditor> (processor);
            editor->setMeterClock ([this]
                                   { return meterTime; });
        }

        ~Rig()
        {
            editor.reset();
            closeBoxes();
        }

        void run (int blocks = 1)
        {
            host.run (blocks, [] (juce::int64 sample, int)
                      { return 0.4f * std::sin ((float) sample * 0.05f); });
        }

        void post (Command command, int blocks = 1)
        {
            ASSERT_TRUE (processor.enqueue (command));
            run (blocks);
        }

        /** Records a phrase of the given length into the selected lane and closes it. */
        void recordLoop (int blocks)
        {
            post (Command::pedal (Action::record), blocks);
            post (Command::pedal (Action::record));
        }

        /** Hands the processor its own state back: a restore in flight until the next block takes it in. */
        void beginRestore()
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            processor.setStateInformation (state.getData(), (int) state.getSize());
        }

        /** Sets the engine's notice as the audio thread would, with no audio running: the
            processor gives everyone else the engine read-only.
        */
        void setNotice (Notice notice)
        {
            const_cast<LoopEngine&> (processor.getEngine()).setNotice (notice);
        }

        void refresh()
        {
            editor->timerCallback();
        }

        int queued() const
        {
            return processor.getQueuedCommands();
        }

        juce::Image snapshot (float scale = 1.0f)
        {
            refresh();
            return editor->createComponentSnapshot (editor->getLocalBounds(), true, scale);
        }

        LoopCard& card (int lane) { return editor->getCard (lane); }
        Pedal& pedal (int index) { return editor->getPedal (index); }
        juce::Rectangle<int> cardArea (int lane) { return card (lane).getBounds(); }

        juce::Component::SafePointer<TorvelEditor> pointer() { return juce::Component::SafePointer<TorvelEditor> (editor.get()); }

        /** The meters' clock in milliseconds: it stands still unless a test moves it. */
        double meterTime = 0.0;

        ProcessorRig host { {}, sampleRate, blockSize };
        TorvelProcessor& processor { host.processor };
        juce::MidiBuffer& midi { host.midi };
        std::unique_ptr<TorvelEditor> editor;
    };

    inline std::map<juce::String, float> parameterValues (TorvelProcessor& processor)
    {
        std::map<juce::String, float> values;

        for (auto* parameter : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                values[ranged->getParameterID()] = ranged->getValue();

        return values;
    }

    inline std::vector<juce::String> changedParameters (const std::map<juce::String, float>& before,
                                                        const std::map<juce::String, float>& after)
    {
        std::vector<juce::String> changed;

        for (const auto& [id, value] : after)
            if (before.at (id) != value)
                changed.push_back (id);

        return changed;
    }

    /** Button::mouseUp is protected; the component's is what the mouse calls. */
    inline void release (juce::Component& target, const juce::MouseEvent& e)
    {
        target.mouseUp (e);
    }

    inline std::vector<juce::Button*> buttonsOf (juce::Component& box)
    {
        std::vector<juce::Button*> buttons;

        for (auto* child : box.getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
                buttons.push_back (button);

        return buttons;
    }

    inline juce::FileBrowserComponent* findBrowser (juce::Component& c)
    {
        if (auto* browser = dynamic_cast<juce::FileBrowserComponent*> (&c))
            return browser;

        for (auto* child : c.getChildren())
            if (auto* browser = findBrowser (*child))
                return browser;

        return nullptr;
    }

    /** The look and the item texts of the popup menu that is open, if any. */
    inline std::pair<const juce::LookAndFeel*, juce::StringArray> openMenu()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
        {
            auto* window = desktop.getComponent (i);

            if (window == nullptr || window->getName() != "menu" || ! window->isVisible())
                continue;

            juce::StringArray items;

            for (auto* child : window->getChildren())
                if (auto* handler = child->getAccessibilityHandler())
                    if (handler->getRole() == juce::AccessibilityRole::menuItem)
                        items.add (handler->getTitle());

            return { &window->getLookAndFeel(), items };
        }

        return {};
    }

    inline void closeMenus()
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    inline juce::AlertWindow* openBox()
    {
        auto* manager = juce::ModalComponentManager::getInstance();

        for (int i = 0; i < manager->getNumModalComponents(); ++i)
            if (auto* box = dynamic_cast<juce::AlertWindow*> (manager->getModalComponent (i)))
                return box;

        return nullptr;
    }

    /** A folder of the test's own, removed afterwards. */
    struct Scratch : TestFolder
    {
        Scratch()
            : TestFolder ("torvel-editor-test")
        {}
    };

    //==============================================================================
    /** A rig whose editor is shown, so that repaints travel, and reports every area that
        reaches it. screen is the window as a display that repaints only those areas has it.
    */
    struct RepaintRig : Rig
    {
        /** At a zoom of the window other than 100 %, if given. */
        explicit RepaintRig (float zoom = 1.0f)
        {
            if (zoom != 1.0f)
                editor->setZoom (zoom);

            editor->setVisible (true);
            screen = juce::Image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
            refresh();
            settle();
        }

        /** Refreshes and returns what that refresh repainted. */
        juce::RectangleList<int> refreshed()
        {
            refresh();
            return recorder.take();
        }

        /** Brings the screen up to date with what was repainted since the last call. */
        juce::RectangleList<int> settle()
        {
            auto dirty = recorder.take();
            juce::Graphics g (screen);
            g.reduceClipRegion (dirty);
            editor->paintEntireComponent (g, true);
            return dirty;
        }

        juce::Image fullPaint()
        {
            return editor->createComponentSnapshot (editor->getLocalBounds(), true);
        }

        RepaintRecorder& recorder { RepaintRecorder::attach (*editor) };
        juce::Image screen;
    };

    /** Pixels that differ between two pictures, by how much at most in one channel, and
        the smallest rectangle holding them all.
    */
    struct Difference
    {
        int pixels = 0;
        int largest = 0;
        juce::Rectangle<int> where;
    };

    inline Difference compare (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        Difference d;
        const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly), db (b, juce::Image::BitmapData::readOnly);

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto ca = da.getPixelColour (x, y), cb = db.getPixelColour (x, y);
                const auto largest = std::max ({ std::abs (ca.getRed() - cb.getRed()), std::abs (ca.getGreen() - cb.getGreen()),
                                                 std::abs (ca.getBlue() - cb.getBlue()), std::abs (ca.getAlpha() - cb.getAlpha()) });

                if (largest > 0)
                {
                    ++d.pixels;
                    d.where = d.where.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : d.where.getUnion ({ x, y, 1, 1 });
                }

                d.largest = std::max (d.largest, largest);
            }

        return d;
    }

    inline Difference compare (const juce::Image& a, const juce::Image& b)
    {
        return compare (a, b, a.getBounds());
    }

    /** How many pixels differ between two pictures of one size. */
    inline int differingPixels (const juce::Image& a, const juce::Image& b)
    {
        int count = 0;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    ++count;

        return count;
    }
}
