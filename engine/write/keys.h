// Keys for whole-segment AES-128: where they come from (the system's random source,
// or a key file the user gives), the key files of a job, rotation, and the
// #EXT-X-KEY line of each segment. Key bytes are never put into any text.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "segment.h"
#include "segment_cipher.h"

// Fills `block` from the system's random source (getrandom); false when it failed.
bool random_block(Aes128Block& block);

// Reads a key the user gives: exactly 16 raw bytes, or 32 hexadecimal digits with an
// optional line end. False with a message (naming the file, never its content) otherwise.
bool read_key_file(const std::string& path, Aes128Block& key, std::string& error);

// Writes `key` as the 16 raw bytes of `directory/name`, mode 0600, whole or not at all:
// a temporary file created exclusively (never through a link) is renamed into place.
// 0, or an errno value.
int write_key_file(const std::string& directory, const std::string& name, const Aes128Block& key);

// Checks a --key-url value: no quote, no control character, not empty. "" or the reason.
std::string key_url_problem(const std::string& url);

// "#EXT-X-KEY:METHOD=AES-128,URI="<uri>",IV=0x<32 hex digits>"
std::string key_tag(const std::string& uri, const Aes128Block& iv);

struct KeySettings {
    std::string directory;   // the output folder; key files are written there
    std::string name_prefix; // key files are "<name_prefix>-<k>.key", k = 1, 2, ...
    uint32_t rotation = 0;   // a new key every `rotation` segments; 0: one key for the job
    // URI of the keys in the playlist: "" gives the key file's name (relative to the
    // playlist); a URL ending in '/' is put before that name; any other URL is the URI
    // of the job's one key (it cannot name several, so not with rotation).
    std::string key_url;
    std::optional<Aes128Block> first_key; // the user's key, else a random one
};

// The keys of one job. Segments are numbered by their media sequence number, one
// after the other. Every segment gets its own random IV, written on its
// #EXT-X-KEY line, so that no (key, IV) pair repeats even when the user's key
// serves several jobs.
class KeySchedule {
public:
    explicit KeySchedule(KeySettings settings);
    ~KeySchedule();
    KeySchedule(const KeySchedule&) = delete;
    KeySchedule& operator=(const KeySchedule&) = delete;

    // Picks key and IV for the segment about to be written; writes the key file when
    // the segment starts a new key. False with a message when it could not.
    bool begin_segment(uint32_t sequence, std::string& error);
    const Aes128Block& key() const { return key_; }
    const Aes128Block& iv() const;

    // Key file written by the last begin_segment, or "" when it reused a key.
    const std::string& new_key_file() const { return new_key_file_; }

    // The #EXT-X-KEY line that goes before a segment given to begin_segment.
    std::string tag(uint32_t sequence) const;
    // The same for the segment of that number in another rendition, which has its own IV.
    std::string tag(uint32_t sequence, const Aes128Block& iv) const;
    // The same as values, for a playlist's segments.
    SegmentKey key_of(uint32_t sequence) const;
    SegmentKey key_of(uint32_t sequence, const Aes128Block& iv) const;

    // The segments before `first_kept` left the playlist: forgets them; the names of
    // the key files that no kept segment uses any more, for the caller to delete.
    std::vector<std::string> drop_before(uint32_t first_kept);

    std::string key_file_name(uint32_t key_number) const;

private:
    struct Entry {
        uint32_t sequence;
        uint32_t key_number;
        Aes128Block iv;
    };
    const Entry& find(uint32_t sequence) const;

    KeySettings settings_;
    Aes128Block key_{};
    uint32_t key_number_ = 0; // of key_; 0 before the first
    std::optional<uint32_t> first_sequence_;
    std::deque<Entry> entries_;
    uint32_t oldest_key_on_disk_ = 1;
    std::string new_key_file_;
};
