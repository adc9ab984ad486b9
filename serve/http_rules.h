// What the server says about a file beyond its bytes: its validators and conditional
// answers, caching, compression, and what a playlist's text tells about waiting.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace velomar::serve {

// A strong entity tag from what changes whenever the file does: inode (a playlist is
// renamed over), size and modification time in nanoseconds. `variant` marks another
// representation of the same file, such as "gz".
std::string entity_tag(const struct stat& st, const char* variant = nullptr);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), and its parse (nothing when malformed;
// the obsolete forms are not taken, as RFC 9110 lets a recipient do for validators).
std::string http_date(time_t t);
std::optional<time_t> parse_http_date(const char* text);

// Whether a request with these headers (null when absent) may be answered 304:
// If-None-Match, when present, decides alone (weak comparison; "*" matches; any of
// `tags`); else If-Modified-Since against `modified`.
bool not_modified(const char* if_none_match, const char* if_modified_since, const std::string tags[], int tag_count,
                  time_t modified);

// Whether Accept-Encoding accepts gzip (a "gzip" or "*" coding with a q above 0).
bool accepts_gzip(const char* accept_encoding);

// gzip of `data` (zlib); nothing on failure.
std::optional<std::string> gzip(const std::string& data);

// Playlist text: whether it lists a segment (a URI line), whether it has the end tag,
// and its #EXT-X-TARGETDURATION in seconds (0 when absent).
bool lists_segment(const std::string& playlist);
bool has_end_tag(const std::string& playlist);
double target_duration(const std::string& playlist);

// A comma-separated list of header field names (Access-Control-Request-Headers), as it
// may be echoed back: tokens only, else nothing.
std::optional<std::string> header_name_list(const char* value);

}  // namespace velomar::serve
