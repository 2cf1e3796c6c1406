#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

//==============================================================================
/** Where a save dialog's choice is written, and the question a dialog could not ask.

    The dialogs ask before they return a file that exists, but a name typed without the
    extension comes back as it was typed: the file the save then writes, with the
    extension, may exist too without any question having been asked. Every save dialog
    goes through saveThen(). Message thread, but for resolve().
*/
namespace SaveTarget
{
    struct Choice
    {
        /** The chosen file with the extension. */
        juce::File file;

        /** True when that file exists and is not the one the dialog returned. */
        bool askFirst = false;
    };

    /** The file a save of `chosen` writes, and whether to ask first. Any thread. */
    Choice resolve (const juce::File& chosen, const juce::String& extension);

    /** Asks whether file may be replaced, in a box over parent in its look. Cancel is the
        default (Return and Escape); answered (true) comes only from Replace. Without a
        screen nothing can be asked, and the answer is no.
    */
    void askToReplace (const juce::File& file, juce::Component* parent, std::function<void (bool)> answered);

    /** Calls save with the resolved file at once, after a Replace, or never. An empty
        chosen file (a cancelled dialog) calls nothing.
    */
    void saveThen (const juce::File& chosen, const juce::String& extension, juce::Component* parent,
                   std::function<void (const juce::File&)> save);
}
