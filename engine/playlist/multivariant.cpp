/*
 * Derives a variant's CODECS value from an H.264 sequence parameter set found in its bytes.
 */
#include "multivariant.h"

#include "text.h"

std::string avc1_codec(const uint8_t* data, int size)
{
    for (int i = 0; i + 6 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7)
            return format_text("avc1.%02X%02X%02X", data[i + 4], data[i + 5], data[i + 6]);
    }
    return "";
}
