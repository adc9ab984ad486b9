// Renditions other than the main video (the #EXT-X-MEDIA lines of the multivariant
// playlist): what a stream's tags say about its language and name.
#pragma once

#include <string>
#include <vector>

#include "playlist.h"

struct AVStream;

// NAME is unique within a group: a repeated one gets " (2)", " (3)", ...
void make_names_unique(std::vector<Rendition>& group);

// The stream's language tag, or "" when it has none, says "und", or is not a plain tag.
std::string stream_language(const AVStream* stream);
// The stream's title, else its language, else `fallback`; fit for a quoted attribute.
std::string stream_name(const AVStream* stream, const std::string& fallback);
