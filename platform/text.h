// Text in a code page of one or two bytes a character, taken a character
// at a time: a lead byte and its trail byte are one character, and the
// trail (0x5C, a backslash, in many) means nothing by itself. No system
// types, so that the command-line builder can use it on any platform.
#pragma once

#include <stddef.h>
#include <string.h>

// Whether a byte begins a two-byte character in the code page the text is
// in; NULL for a code page of single bytes (or UTF-8, whose bytes past the
// first are never below 0x80, so never a blank, quote or backslash).
typedef bool (*lead_byte_test)(unsigned char byte);

// The length of the character at `p`: 0 at the end, else 1 or 2.
inline size_t character_width(const char *p, lead_byte_test is_lead_byte)
{
    if (*p == '\0')
        return 0;
    if (is_lead_byte != NULL && is_lead_byte((unsigned char)*p) && p[1] != '\0')
        return 2;
    return 1;
}

// The first character of `text` that is one of the single bytes in `set`,
// or NULL.
inline const char *find_character(const char *text, const char *set, lead_byte_test is_lead_byte)
{
    for (size_t width; (width = character_width(text, is_lead_byte)) != 0; text += width)
        if (width == 1 && strchr(set, *text) != NULL)
            return text;
    return NULL;
}
