// What a multivariant playlist states of a variant, measured on its segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "playlist.h"

// "avc1.PPCCLL" from the sequence parameter set in an Annex B H.264 packet; "" without one.
std::string avc1_codec(const uint8_t* data, int size);
