// The file side of the server, apart from HTTP: which request paths name a file, how
// that file is opened below the root, its media type, and the one Range form served.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velomar::serve {

// Splits a raw request path ("/a/b%20c.ts", no query; or the absolute form
// "http://host/a/b%20c.ts") into decoded components.
// Empty components ("//") are skipped. Returns nothing for anything that could name a
// file outside the root or is not a plain path: no leading '/', bad %-encoding, dot
// segments ("." and "..", also encoded), an encoded '/' or '\\', any '\\' or NUL.
std::optional<std::vector<std::string>> split_request_path(const char* raw);

// Opens components below `root` read-only, never following a symbolic link below it.
// Returns the descriptor of a regular file and its status, or -1 (errno set) when there
// is none: missing, a directory, a link, a device or FIFO.
int open_below(const std::string& root, const std::vector<std::string>& components, struct stat* st);

// Media type by file name extension, case-insensitive; application/octet-stream else.
const char* content_type_for(const std::string& name);

// The media type of a file of a kind a job writes (playlist .m3u8, segment .ts/.m4s,
// init segment .mp4, key .key, subtitles .vtt), by extension, case-insensitive;
// null for every other name, so that nothing else in the folder is served.
const char* served_type(const std::string& name);

struct ByteRange {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t first = 0;  // Part only: bytes first..last of the file, both included
    uint64_t last = 0;
};

// A Range header value against a file of `size` bytes. One byte range is served:
// "bytes=F-L", "bytes=F-" or "bytes=-N" (unit case-insensitive). A syntax error or a
// list of several ranges gives Whole, as if there were no header; a range that starts
// past the end, or a suffix of 0, gives Unsatisfiable; L past the end is clipped.
ByteRange parse_byte_range(const char* value, uint64_t size);

}  // namespace velomar::serve
