#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cmath>

#include "EditorLayout.h"

//==============================================================================
/** How big the window is drawn. The layout keeps EditorLayout's 1040 x 770 coordinates
    and the whole of it is drawn scaled by the zoom, the window's width over 1040.
*/
namespace EditorZoom
{
    constexpr float minimum = 0.75f;
    constexpr float maximum = 2.0f;
    constexpr double aspectRatio = (double) EditorLayout::width / (double) EditorLayout::height;

    /** The zooms the app's menu offers, in percent. */
    constexpr std::array<int, 6> steps { 75, 100, 125, 150, 175, 200 };

    /** The zoom of a window this wide. */
    inline float ofWidth (int windowWidth) noexcept
    {
        return (float) windowWidth / (float) EditorLayout::width;
    }

    /** The window's size at a zoom, clamped to the range. The height is rounded from the
        width as JUCE's fixed-aspect constrainer rounds it, so the constrainer keeps the size.
    */
    inline juce::Point<int> sizeFor (float zoom) noexcept
    {
        const auto w = juce::roundToInt ((float) EditorLayout::width * juce::jlimit (minimum, maximum, zoom));
        return { w, juce::roundToInt ((double) w / aspectRatio) };
    }

    /** The smallest and largest window. The smallest height is 770 x 75 % rounded down,
        so that the constrainer, rounding the height from the width, can reach 75 %.
    */
    inline juce::Point<int> smallestSize() noexcept { return { sizeFor (minimum).x, (int) std::floor ((float) EditorLayout::height * minimum) }; }
    inline juce::Point<int> largestSize() noexcept { return sizeFor (maximum); }

    /** The largest zoom up to 100 % at which the window, with `frame` around it, fits in
        `area`; the minimum when none does.
    */
    inline float largestFitting (juce::Point<int> area, juce::Point<int> frame) noexcept
    {
        for (auto w = EditorLayout::width; w > sizeFor (minimum).x; --w)
        {
            const auto size = sizeFor (ofWidth (w)) + frame;

            if (size.x <= area.x && size.y <= area.y)
                return ofWidth (w);
        }

        return minimum;
    }

    /** The menu step a zoom is on, or -1 when it lies between steps. */
    inline int stepOf (float zoom) noexcept
    {
        for (size_t i = 0; i < steps.size(); ++i)
            if (sizeFor (zoom).x == sizeFor ((float) steps[i] / 100.0f).x)
                return (int) i;

        return -1;
    }
}
