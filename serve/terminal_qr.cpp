/*
 * Encodes the text with libqrencode (8-bit mode, lowest error correction, case kept) and draws it
 * with a two-module light border, two module rows per line of text; the code is freed before
 * returning.
 */
#include "terminal_qr.h"

#include <qrencode.h>

namespace velomar::serve {

std::string terminal_qr(const std::string& text)
{
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code)
        return {};
    constexpr int kQuiet = 2;
    const int width = code->width;
    const int size = width + 2 * kQuiet;
    auto light = [&](int x, int y) {
        x -= kQuiet;
        y -= kQuiet;
        if (x < 0 || y < 0 || x >= width || y >= width)
            return true;
        return (code->data[y * width + x] & 1) == 0;
    };
    std::string out;
    // Two rows of modules per line of text: upper half, lower half, both or neither.
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            const bool top = light(x, y);
            // With an odd height, say width 25 giving 29 rows, the last line has no row below it
            // and that half counts as dark, so it stays blank.
            const bool bottom = y + 1 < size ? light(x, y + 1) : false;
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    QRcode_free(code);
    return out;
}

}  // namespace velomar::serve
