#include "EditorScenes.h"

#include <iostream>

// Writes the window of each scene as tests/data/editor-<scene>.png draws it: the pictures
// the editor tests compare the window with. Run it only on a build whose look is the
// reference, on the fonts the tests run with.
int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " DIRECTORY\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    std::cout << "default typeface: " << juce::Font (11.0f).getTypefacePtr()->getName() << "\n";

    for (const auto& scene : EditorScenes::scenes)
    {
        const auto file = directory.getChildFile ("editor-" + juce::String (scene.name) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;

        if (! out.openedOk() || ! png.writeImageToStream (EditorScenes::render (scene), out))
        {
            std::cerr << "could not write " << file.getFullPathName() << "\n";
            return 1;
        }

        std::cout << file.getFullPathName() << "\n";
    }

    return 0;
}
