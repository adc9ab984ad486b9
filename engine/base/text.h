// printf-style formatting into std::string: texts of any length, formatted exactly.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

__attribute__((format(printf, 1, 2))) inline std::string format_text(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

// Text of a media-library error code.
inline std::string av_error_text(int code)
{
    char text[256] = {};
    av_strerror(code, text, sizeof text);
    return text;
}
