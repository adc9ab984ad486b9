// A QR code of a URL as text for a terminal, so that a phone's camera can open it.
#pragma once

#include <string>

namespace velomar::serve {

// Lines of half-block characters (U+2580, U+2584, U+2588), light modules drawn, as
// for a dark terminal background, with a quiet zone; "" when the text cannot be encoded.
std::string terminal_qr(const std::string& text);

}  // namespace velomar::serve
