#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdint>

//==============================================================================
/** One picture, the size of the window at the pixel scale it was last painted at, that
    holds cached layers in the places the window shows them. A layer drawn here at its
    window position goes through the same arithmetic as when it was drawn straight onto
    the screen, so its pixels are the same to the last bit.
*/
class LayerCanvas
{
public:
    LayerCanvas() = default;

    /** The window's size in its own coordinates; a change drops every layer. */
    void setSize (juce::Point<int> newSize)
    {
        if (newSize != size)
        {
            size = newSize;
            image = {};
            ++generation;
        }
    }

    /** Gets the picture ready for a scale; a change of scale drops every layer. The
        picture covers the last pixel the window touches, even a part of one.
    */
    juce::Image& prepare (float newScale)
    {
        const auto width = juce::jmax (1, (int) std::ceil ((float) size.x * newScale));
        const auto height = juce::jmax (1, (int) std::ceil ((float) size.y * newScale));

        if (newScale != scale || image.getWidth() != width || image.getHeight() != height)
        {
            scale = newScale;
            image = juce::Image (juce::Image::RGB, width, height, false);
            ++generation;
        }

        return image;
    }

    juce::Point<int> getSize() const noexcept { return size; }

    /** The pixels per unit of the window's coordinates that the picture was prepared for. */
    float getScale() const noexcept { return scale; }

    /** Changes each time the picture is dropped and its layers must be drawn again. */
    std::uint32_t getGeneration() const noexcept { return generation; }

private:
    juce::Image image;
    juce::Point<int> size;
    float scale = 0.0f;
    std::uint32_t generation = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LayerCanvas)
};

//==============================================================================
/** A layer of one component that stays the same from one refresh to the next, cached in a
    canvas at the component's place in the window. Painting it copies pixels; its drawing
    runs again only after invalidate(), or when the canvas was dropped (a new size or
    scale) or the component moved.
*/
class LayerCache
{
public:
    explicit LayerCache (LayerCanvas& canvasToUse)
        : canvas (canvasToUse)
    {}

    /** Draws the layer of the component at `area` of the window (the component's bounds
        in window coordinates) at the component's origin, first drawing it with
        `draw (juce::Graphics&)` in the component's coordinates when it is out of date.
        `draw` must cover every pixel of the area with opaque colour: the canvas is never
        cleared.
    */
    template <typename DrawFunction>
    void paint (juce::Graphics& g, juce::Rectangle<int> area, DrawFunction&& draw)
    {
        const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();

        if (area.isEmpty())
            return;

        // A component outside the window it was given (one on its own) is drawn directly.
        if (! juce::Rectangle<int> ({}, canvas.getSize()).contains (area))
        {
            draw (g);
            return;
        }

        auto& image = canvas.prepare (scale);

        if (! valid || generation != canvas.getGeneration() || area != drawnArea)
        {
            // The window's own sequence: its scale, then the component's origin and clip.
            juce::Graphics layer (image);
            layer.addTransform (pixelScale());
            layer.reduceClipRegion (area);
            layer.setOrigin (area.getPosition());
            draw (layer);

            valid = true;
            generation = canvas.getGeneration();
            drawnArea = area;
        }

        // Only the part the repaint needs: the renderer clips a blit as a region the size of
        // the whole picture, which for the backdrop costs more than the copy itself.
        const auto needed = (g.getClipBounds() + area.getPosition()).getIntersection (area);
        const auto pixels = (needed.toFloat().transformedBy (pixelScale())).getSmallestIntegerContainer().getIntersection (image.getBounds());

        if (pixels.isEmpty())
            return;

        // The renderer copies a picture pixel for pixel only when its transform comes to a
        // whole-pixel move plus less than an eighth of a pixel, and resamples it otherwise.
        // The inverse scale lands a little to either side of the whole pixel; a 64th of a
        // pixel over it keeps the move on the copying side at any zoom.
        constexpr float overWholePixel = 1.0f / 64.0f;
        const auto picture = image.getClippedImage (pixels);
        g.drawImageTransformed (picture, juce::AffineTransform::translation ((float) pixels.getX() + overWholePixel,
                                                                             (float) pixels.getY() + overWholePixel)
                                             .followedBy (pixelScale().inverted())
                                             .translated ((float) -area.getX(), (float) -area.getY()));
    }

    /** The next paint draws the layer again. */
    void invalidate() noexcept { valid = false; }

private:
    // The scale itself, not the picture's rounded size over the window's: at a zoom the
    // window's size in pixels need not be whole.
    juce::AffineTransform pixelScale() const
    {
        return juce::AffineTransform::scale (canvas.getScale());
    }

    LayerCanvas& canvas;
    bool valid = false;
    std::uint32_t generation = 0;
    juce::Rectangle<int> drawnArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LayerCache)
};
