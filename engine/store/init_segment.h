// The init segment of an fMP4 track: its first fragment's flush writes it, and it is
// stored under its name, and named by the track's EXT-X-MAP, before any playlist lists
// a segment that needs it. Every fMP4 track of every job stores it this one way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store.h"
#include "window.h"

class InitSegmentFile {
public:
    // `in_place`: the init segment is the start of the one media file (--single-file),
    // which is never renamed; its EXT-X-MAP is then a byte range of that file.
    explicit InitSegmentFile(std::string name, bool in_place = false) : name_(std::move(name)), in_place_(in_place) {}
    InitSegmentFile() = default;

    const std::string& name() const { return name_; }
    bool stored() const { return stored_; }

    // Once `written` (of `length` bytes): stored, and named in `window` at `uri`. 0, also
    // while it is not written yet or was stored before; else the errno of the rename.
    int settle(const LocalStore& store, bool written, int64_t length, PlaylistWindow& window, const std::string& uri);
    // A job that lists nothing leaves no init segment behind.
    void discard_unlisted(const LocalStore& store) const;

private:
    std::string name_;
    bool in_place_ = false;
    bool stored_ = false;
};
