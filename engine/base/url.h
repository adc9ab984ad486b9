// Texts that go into URLs and playlist lines.
#pragma once

#include <string>

#include "text.h"

// A control character (a line break, an escape, ...).
inline bool is_control_character(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// True when the text holds a control character.
inline bool has_control_character(const std::string& text)
{
    for (const unsigned char c : text)
        if (is_control_character(c))
            return true;
    return false;
}

// Text put in a URL as given, but with the characters that would change its meaning
// ('#', '?', '%' and control characters) percent-encoded.
inline std::string url_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c == '#' || c == '?' || c == '%' || is_control_character(c))
            out += format_text("%%%02X", c);
        else
            out += char(c);
    }
    return out;
}

// Host part of a URL: IPv6 addresses in brackets.
inline std::string url_host(const std::string& server_address)
{
    if (server_address.find(':') != std::string::npos && server_address.front() != '[')
        return "[" + server_address + "]";
    return server_address;
}
