/*
 * Supplies the AES-128 key material for a job: random blocks come from getrandom, a user's key is
 * read from a file, and each key a job uses is written into the output folder as a file of its
 * own. KeySchedule is driven one segment at a time. begin_segment must run before each segment is
 * written: it picks the key number from the segment's distance to the first sequence and draws a
 * fresh IV. tag and key_of then look that segment up again for the playlist. drop_before forgets
 * segments that left the window and returns the key files no remaining segment needs.
 */
#include "keys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

#include "hex.h"
#include "playlist.h"
#include "url.h"
#include "text.h"

bool random_block(Aes128Block& block)
{
    size_t done = 0;
    // getrandom may fill less than asked, so the loop continues from where it stopped until all 16
    // bytes are set, retrying after a signal.
    while (done < block.size()) {
        const ssize_t n = ::getrandom(block.data() + done, block.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool read_key_file(const std::string& path, Aes128Block& key, std::string& error)
{
    const std::string quoted = "the key file '" + path + "'";
    int fd;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "could not read " + quoted + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    // Anything but a regular file is refused before a byte is read from it, so a device is never
    // read as a key.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = quoted + " is not a regular file";
        return false;
    }
    // A key is at most 34 bytes long (32 digits and CR LF); one more tells a longer file.
    uint8_t data[35];
    size_t size = 0;
    while (size < sizeof data) {
        const ssize_t n = ::read(fd, data + size, sizeof data - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "could not read " + quoted + ": " + std::strerror(errno);
            ::close(fd);
            OPENSSL_cleanse(data, sizeof data);
            return false;
        }
        if (n == 0)
            break;
        size += size_t(n);
    }
    ::close(fd);

    bool ok = false;
    // Exactly 16 bytes read is always taken as a raw key, even when those bytes happen to be
    // hexadecimal digits.
    if (size == 16) {
        std::memcpy(key.data(), data, 16);
        ok = true;
    } else {
        // One trailing LF is stripped, then one CR before it: a 34-byte "<32 digits>\r\n" and a
        // 33-byte "<32 digits>\n" both leave 32. A 35-byte read leaves at least 33, so a longer
        // file fails here.
        size_t digits = size;
        if (digits > 0 && data[digits - 1] == '\n')
            --digits;
        if (digits > 0 && data[digits - 1] == '\r')
            --digits;
        if (digits == 32) {
            ok = true;
            for (size_t i = 0; i < 16 && ok; ++i) {
                const int hi = hex_digit_value(data[2 * i]), lo = hex_digit_value(data[2 * i + 1]);
                ok = hi >= 0 && lo >= 0;
                if (ok)
                    key[i] = uint8_t(hi << 4 | lo);
            }
        }
    }
    // The stack copy is wiped whether or not it parsed; on failure the partly filled key is wiped
    // as well.
    OPENSSL_cleanse(data, sizeof data);
    if (!ok) {
        error = quoted + " must hold a 128-bit key: 16 raw bytes, or 32 hexadecimal digits and at most a line end";
        OPENSSL_cleanse(key.data(), key.size());
    }
    return ok;
}

int write_key_file(const std::string& directory, const std::string& name, const Aes128Block& key)
{
    const std::string path = directory + "/" + name;
    const std::string temp = directory + "/." + name + ".part";
    // A temporary file left by an earlier run is removed first, since O_EXCL would otherwise fail
    // on it.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return errno;
    int fd;
    do
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int error = 0;
    size_t done = 0;
    while (done < key.size() && !error) {
        const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += size_t(n);
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    // The rename happens only after a clean close, so `path` never holds fewer than the 16 bytes.
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error)
        ::unlink(temp.c_str());
    return error;
}

std::string key_url_problem(const std::string& url)
{
    if (url.empty())
        return "the key URL is empty";
    if (url.find('"') != std::string::npos)
        return "the key URL holds a double quote, which the playlist cannot carry";
    if (has_control_character(url))
        return "the key URL holds a control character";
    return "";
}

std::string key_tag(const std::string& uri, const Aes128Block& iv)
{
    return key_line(SegmentKey{"AES-128", uri, iv});
}

KeySchedule::KeySchedule(KeySettings settings) : settings_(std::move(settings)) {}

KeySchedule::~KeySchedule()
{
    // Both copies of key bytes the schedule holds are wiped before their memory is freed.
    OPENSSL_cleanse(key_.data(), key_.size());
    if (settings_.first_key)
        OPENSSL_cleanse(settings_.first_key->data(), settings_.first_key->size());
}

std::string KeySchedule::key_file_name(uint32_t key_number) const
{
    return settings_.name_prefix + "-" + std::to_string(key_number) + ".key";
}

bool KeySchedule::begin_segment(uint32_t sequence, std::string& error)
{
    new_key_file_.clear();
    // The first sequence ever passed anchors rotation. Example: rotation 5 and first sequence 100
    // give key 1 for 100–104 and key 2 from 105; rotation 0 gives key 1 throughout.
    if (!first_sequence_)
        first_sequence_ = sequence;
    const uint32_t index = sequence - *first_sequence_;
    const uint32_t number = settings_.rotation ? index / settings_.rotation + 1 : 1;
    Entry entry{sequence, number, {}};
    if (!random_block(entry.iv)) {
        error = format_text("could not get random bytes for an IV: %s", std::strerror(errno));
        return false;
    }
    // key_number_ starts at 0, so the first segment always makes a key. The user's key is used
    // only for key number 1; later keys are random.
    if (number != key_number_) {
        if (number == 1 && settings_.first_key) {
            key_ = *settings_.first_key;
        } else if (!random_block(key_)) {
            error = format_text("could not get random bytes for a key: %s", std::strerror(errno));
            return false;
        }
        const std::string name = key_file_name(number);
        if (const int e = write_key_file(settings_.directory, name, key_)) {
            error = format_text("could not write the key file '%s/%s': %s", settings_.directory.c_str(),
                                name.c_str(), std::strerror(e));
            return false;
        }
        key_number_ = number;
        // new_key_file_ names the file written by this call only, since it was cleared at the
        // start.
        new_key_file_ = name;
    }
    entries_.push_back(entry);
    return true;
}

const KeySchedule::Entry& KeySchedule::find(uint32_t sequence) const
{
    // Entries are pushed one per begin_segment in consecutive sequence order, so the distance from
    // the front entry is the index.
    if (entries_.empty() || sequence < entries_.front().sequence || sequence > entries_.back().sequence)
        throw std::logic_error("no key for this segment");
    return entries_[sequence - entries_.front().sequence];
}

const Aes128Block& KeySchedule::iv() const
{
    // The IV of the segment last passed to begin_segment.
    return entries_.back().iv;
}

std::string KeySchedule::tag(uint32_t sequence) const
{
    return key_line(key_of(sequence));
}

std::string KeySchedule::tag(uint32_t sequence, const Aes128Block& iv) const
{
    return key_line(key_of(sequence, iv));
}

SegmentKey KeySchedule::key_of(uint32_t sequence) const
{
    return key_of(sequence, find(sequence).iv);
}

SegmentKey KeySchedule::key_of(uint32_t sequence, const Aes128Block& iv) const
{
    const uint32_t number = find(sequence).key_number;
    const std::string& url = settings_.key_url;
    std::string uri;
    // Example: with name_prefix "v" and key 3, an empty key_url gives "v-3.key", and a key_url
    // ending in '/' gets that escaped name appended.
    if (url.empty())
        uri = url_escape(key_file_name(number));
    else if (url.back() == '/')
        uri = url + url_escape(key_file_name(number));
    else
        uri = url;
    return SegmentKey{"AES-128", std::move(uri), iv};
}

std::vector<std::string> KeySchedule::drop_before(uint32_t first_kept)
{
    while (!entries_.empty() && entries_.front().sequence < first_kept)
        entries_.pop_front();
    // Keys still needed: from the oldest kept segment's on (the one being written included).
    const uint32_t oldest_needed = entries_.empty() ? key_number_ : entries_.front().key_number;
    std::vector<std::string> gone;
    // oldest_key_on_disk_ only moves forward from 1, so each file name is returned once. Example:
    // if the kept segments start at key 3 and it is 1, files 1 and 2 are returned and it becomes
    // 3. With no entries kept, the current key is kept.
    for (; oldest_key_on_disk_ < oldest_needed; ++oldest_key_on_disk_)
        gone.push_back(key_file_name(oldest_key_on_disk_));
    return gone;
}
