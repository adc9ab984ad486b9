// Hexadecimal text: keys and IVs written into playlists and read from key files,
// percent-encoded bytes of request paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Value of one hexadecimal digit, either case; -1 for any other character.
inline int hex_digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two lower-case digits for each byte.
inline std::string hex_text(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
