#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

//==============================================================================
/** Checks text before juce::parseXML sees it.

    JUCE's parser is not safe on hostile text: it reads past the end of invalid UTF-8,
    recurses once per nesting level and through self-referencing entities, and loops for
    ever on a processing instruction followed by text. What we store is UTF-8 elements
    and attributes after at most one declaration, so anything else is refused first;
    every element opens with '<', so bounding their count bounds the depth.
*/
namespace XmlGuard
{
    struct Limits
    {
        size_t maxBytes;
        int maxTags;
    };

    /** True for UTF-8 as a strict decoder reads it: no overlong forms, no surrogates, nothing
        above U+10FFFF, no truncated sequence and no NUL.
    */
    bool isStrictUtf8 (std::string_view text) noexcept;

    /** Empty when the text may be parsed, otherwise what is wrong with it. */
    juce::String check (std::string_view text, Limits limits);
}
