#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** A picture of an opaque layer that stays the same from one refresh to the next, kept
    at the pixel scale it was last painted at. Painting it copies pixels; its drawing runs
    again only after invalidate(), or when the size or the pixel scale changes.
*/
class LayerCache
{
public:
    LayerCache() = default;

    /** Draws the cached picture at the component's origin, first drawing it with
        `draw (juce::Graphics&)` when it is out of date. `draw` must cover every pixel of
        `size` with opaque colour: the picture is never cleared.
    */
    template <typename DrawFunction>
    void paint (juce::Graphics& g, juce::Point<int> size, DrawFunction&& draw)
    {
        if (size.x <= 0 || size.y <= 0)
            return;

        const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();

        if (! valid || scale != imageScale || size != imageSize)
        {
            const auto pixelWidth = juce::roundToInt ((float) size.x * scale);
            const auto pixelHeight = juce::roundToInt ((float) size.y * scale);

            if (image.getWidth() != pixelWidth || image.getHeight() != pixelHeight)
                image = juce::Image (juce::Image::ARGB, juce::jmax (1, pixelWidth), juce::jmax (1, pixelHeight), false);

            juce::Graphics layer (image);
            layer.addTransform (juce::AffineTransform::scale ((float) image.getWidth() / (float) size.x,
                                                              (float) image.getHeight() / (float) size.y));
            draw (layer);

            valid = true;
            imageScale = scale;
            imageSize = size;
        }

        if (image.getWidth() == size.x && image.getHeight() == size.y)
            g.drawImageAt (image, 0, 0);
        else
            g.drawImageTransformed (image, juce::AffineTransform::scale ((float) size.x / (float) image.getWidth(),
                                                                         (float) size.y / (float) image.getHeight()));
    }

    /** The next paint draws the layer again. */
    void invalidate() noexcept          { valid = false; }

    /** True while the picture is up to date for the last size and scale it was painted at. */
    bool isValid() const noexcept       { return valid; }

private:
    juce::Image image;
    float imageScale = 0.0f;
    juce::Point<int> imageSize;
    bool valid = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LayerCache)
};
