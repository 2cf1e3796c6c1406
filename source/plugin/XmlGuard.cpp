/*
 * Screens text for a parser by scanning it, without building any tree. check() applies its tests
 * in a fixed order and returns the reason for the first that fails, so the longer scans run only
 * on text already bounded by maxBytes. isStrictUtf8() walks the bytes with the table-like
 * sequenceAfter(), and isSafeReference() judges one ampersand at a time. Nothing is kept between
 * calls.
 */
#include "XmlGuard.h"

#include <algorithm>

namespace XmlGuard
{
    namespace
    {
        /** What may follow a lead byte: how many continuation bytes, and the range of the
            first of them. The ranges rule out overlong forms, surrogates and code points
            past U+10FFFF. No continuation means the byte cannot lead.
        */
        struct Sequence
        {
            int continuation = 0;
            unsigned char low = 0x80, high = 0xbf;
        };

        Sequence sequenceAfter (unsigned char lead) noexcept
        {
            // 0xc0 and 0xc1 are left out and end up as no sequence: they could only encode values
            // below U+0080, which take one byte.
            if (lead >= 0xc2 && lead <= 0xdf)
                return { 1 };

            if (lead == 0xe0)
                return { 2, 0xa0 };

            // Has to come before the e1 to ef range, which contains 0xed too; otherwise ed a0 80,
            // the surrogate U+D800, would pass.
            if (lead == 0xed)
                return { 2, 0x80, 0x9f };

            if (lead >= 0xe1 && lead <= 0xef)
                return { 2 };

            if (lead == 0xf0)
                return { 3, 0x90 };

            if (lead >= 0xf1 && lead <= 0xf3)
                return { 3 };

            // f4 8f bf bf is U+10FFFF, so a second byte of 0x90 or more would go past the end of
            // Unicode.
            if (lead == 0xf4)
                return { 3, 0x80, 0x8f };

            return {};
        }
    }

    bool isStrictUtf8 (std::string_view text) noexcept
    {
        const auto* p = reinterpret_cast<const unsigned char*> (text.data());
        const auto* const end = p + text.size();

        while (p < end)
        {
            const auto lead = *p;

            if (lead == 0)
                return false;

            if (lead < 0x80)
            {
                ++p;
                continue;
            }

            const auto sequence = sequenceAfter (lead);

            // end - p counts the lead byte as well, so it must exceed the continuation count. With
            // e2 82 at the very end both are 2, and the text is refused before p[2] is read.
            if (sequence.continuation == 0 || end - p <= sequence.continuation)
                return false;

            if (p[1] < sequence.low || p[1] > sequence.high)
                return false;

            // p[1] has already met its narrower range; the remaining bytes only need the general
            // one.
            for (int i = 2; i <= sequence.continuation; ++i)
                if (p[i] < 0x80 || p[i] > 0xbf)
                    return false;

            p += sequence.continuation + 1;
        }

        return true;
    }

    namespace
    {
        bool isHex (char c) noexcept
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }

        /** The five named references, or a numeric one that names a character: JUCE's parser
            reads a longer number into an int that overflows, and writes what it got as bytes
            it then reads past the end of.
        */
        bool isSafeReference (std::string_view text, size_t ampersand) noexcept
        {
            const auto end = text.find (';', ampersand);

            if (end == std::string_view::npos)
                return false;

            const auto name = text.substr (ampersand + 1, end - ampersand - 1);

            if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos")
                return true;

            // The length test comes first so that name[1] can be read below.
            if (name.size() < 2 || name[0] != '#')
                return false;

            const auto hex = name[1] == 'x' || name[1] == 'X';
            const auto digits = name.substr (hex ? 2 : 1);

            // The digit limit keeps codePoint small enough for a 32-bit long: at most 0xffffff or
            // 9999999. Leading zeros count, so seven hex digits are refused even when the value is
            // small.
            if (digits.empty() || digits.size() > (hex ? 6u : 7u))
                return false;

            long codePoint = 0;

            for (const auto c : digits)
            {
                if (hex ? ! isHex (c) : (c < '0' || c > '9'))
                    return false;

                // The digit is already validated, so anything above '9' is a letter; setting bit
                // 0x20 folds its case, and 'F' becomes 'f' and then 15.
                const auto digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                codePoint = codePoint * (hex ? 16 : 10) + digit;
            }

            return codePoint > 0 && codePoint <= 0x10ffff && (codePoint < 0xd800 || codePoint > 0xdfff);
        }
    }

    juce::String check (std::string_view text, Limits limits)
    {
        if (text.empty())
            return "it is empty";

        if (text.size() > limits.maxBytes)
            return "it is too large";

        if (! isStrictUtf8 (text))
            return "it is not valid UTF-8 text";

        // Closing tags count as well: <a></a> uses two of maxTags, <a/> one.
        if (std::count (text.begin(), text.end(), '<') > limits.maxTags)
            return "it holds too many elements";

        size_t start = 0;

        // Recognised only at the very first byte. After a leading space start stays 0, and the
        // search for "<?" below refuses the declaration.
        if (text.substr (0, 5) == "<?xml")
        {
            const auto close = text.find ("?>");

            if (close == std::string_view::npos)
                return "its XML declaration is not closed";

            start = close + 2;
        }

        // "<!" is searched from the beginning, and it also covers CDATA sections and DOCTYPE, so
        // no text that passes can define entities of its own.
        if (text.find ("<?", start) != std::string_view::npos || text.find ("<!") != std::string_view::npos)
            return "it holds XML instructions, comments or declarations";

        for (auto ampersand = text.find ('&'); ampersand != std::string_view::npos; ampersand = text.find ('&', ampersand + 1))
            if (! isSafeReference (text, ampersand))
                return "it holds a character reference that names no character";

        // Text of nothing but whitespace gives npos, which is tested before indexing. A byte order
        // mark is valid UTF-8 but is not skipped here, so it is refused.
        const auto first = text.find_first_not_of (" \t\r\n", start);

        if (first == std::string_view::npos || text[first] != '<')
            return "it does not start with an element";

        return {};
    }
}
