#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_handles.h"
#include "segment_file.h"
#include "text.h"

namespace {

// Writes of a segment file go straight to its descriptor, so that a failure keeps
// the system's own reason (errno) and a name is never followed.
struct SegmentSink {
    int fd = -1;
    int error = 0;       // first errno met
    int64_t written = 0; // bytes the muxer wrote into the file (before any encryption)
    std::unique_ptr<EncryptingWriter> cipher; // set when the file is encrypted
    SegmentTap* tap = nullptr;
};

struct SegmentKey {
    Aes128Block key;
    Aes128Block iv;
};
// The key and IV for files opened next, if any.
std::unique_ptr<SegmentKey> next_key;

// 0, or the errno of a failed write.
int write_all(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += size_t(n);
    }
    return 0;
}

constexpr int kBufferSize = 256 * 1024;

int write_to_sink(void* opaque, uint8_t* data, int size)
{
    auto* sink = static_cast<SegmentSink*>(opaque);
    if (sink->error)
        return AVERROR(sink->error);
    // The tap reads the bytes while the muxer has just left them in the cache; a file
    // whose write then fails ends the job, so what it found is never used.
    if (sink->tap)
        sink->tap->written(data, size_t(size), sink->written);
    if (sink->cipher) {
        if (const int ret = sink->cipher->write(data, size_t(size)); ret < 0)
            return ret;
    } else if ((sink->error = write_all(sink->fd, data, size_t(size)))) {
        return AVERROR(sink->error);
    }
    sink->written += size;
    return size;
}

} // namespace

int create_fresh_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    // O_EXCL with O_NOFOLLOW: a link planted after the unlink fails the open instead of being followed.
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void set_segment_encryption(const Aes128Block* key, const Aes128Block* iv)
{
    if (!key) {
        next_key.reset();
        return;
    }
    if (!next_key)
        next_key = std::make_unique<SegmentKey>();
    next_key->key = *key;
    next_key->iv = *iv;
}

int open_segment_file(AVFormatContext* ctx, const std::string& path, bool clear, SegmentTap* tap)
{
    auto* sink = new (std::nothrow) SegmentSink;
    if (!sink)
        return AVERROR(ENOMEM);
    sink->tap = tap;
    if (next_key && !clear) {
        sink->cipher = std::make_unique<EncryptingWriter>();
        const bool ready = sink->cipher->begin(next_key->key, next_key->iv, [sink](const uint8_t* data, size_t size) {
            if (!sink->error)
                sink->error = write_all(sink->fd, data, size);
            return sink->error ? AVERROR(sink->error) : 0;
        });
        if (!ready) {
            delete sink;
            return AVERROR_EXTERNAL;
        }
    }
    sink->fd = create_fresh_file(path);
    if (sink->fd < 0) {
        const int error = errno;
        delete sink;
        return AVERROR(error);
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    AVIOContext* pb = buffer ? avio_alloc_context(buffer, kBufferSize, 1, sink, nullptr, write_to_sink, nullptr)
                             : nullptr;
    if (!pb) {
        av_free(buffer);
        ::close(sink->fd);
        ::unlink(path.c_str());
        delete sink;
        return AVERROR(ENOMEM);
    }
    ctx->pb = pb;
    // Packets collect in the buffer instead of being flushed one by one.
    ctx->flush_packets = 0;
    return 0;
}

int flush_segment(AVFormatContext* ctx)
{
    // A packet the muxer refuses on the way out is dropped from its queue; the
    // packets queued behind it still belong in this file.
    int refused = 0;
    int ret;
    while ((ret = av_interleaved_write_frame(ctx, nullptr)) < 0) {
        if (ctx->pb && ctx->pb->error < 0)
            return ret;
        refused = ret;
    }
    ret = av_write_frame(ctx, nullptr);
    return ret < 0 ? ret : refused;
}

int64_t segment_file_bytes(AVFormatContext* ctx)
{
    if (!ctx->pb)
        return 0;
    avio_flush(ctx->pb);
    return static_cast<const SegmentSink*>(ctx->pb->opaque)->written;
}

int close_segment_file(AVFormatContext* ctx)
{
    AVIOContext* pb = ctx->pb;
    if (!pb)
        return 0;
    avio_flush(pb);
    auto* sink = static_cast<SegmentSink*>(pb->opaque);
    // The padded last block ends an encrypted file.
    if (sink->cipher && pb->error >= 0 && !sink->error)
        sink->cipher->finish();
    int result = pb->error < 0 ? pb->error : 0;
    if (!result && sink->error)
        result = AVERROR(sink->error);
    if (::close(sink->fd) != 0 && !result)
        result = AVERROR(errno);
    av_freep(&pb->buffer);
    avio_context_free(&ctx->pb);
    delete sink;
    return result;
}

void OutputContextDeleter::operator()(AVFormatContext* ctx) const
{
    close_segment_file(ctx);
    avformat_free_context(ctx);
}

DirectoryLock::~DirectoryLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int DirectoryLock::acquire(const std::string& directory)
{
    // The directory itself carries the lock: no lock file is left among the output.
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return errno;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        return error;
    }
    return 0;
}

const char* const long_partial_segment_name = ".velomar-segment.part";

void remove_stale_segments(const std::string& directory, const std::string& segment_basename,
                           const std::string& suffix)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    const std::string prefix = segment_basename + "-";
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == long_partial_segment_name) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
            continue;
        }
        // A segment an earlier job was writing: ".<segment name>.part".
        if (name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0)
            name = name.substr(1, name.size() - 6);
        const size_t tail = suffix.size();
        if (name.size() <= prefix.size() + tail || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - tail, tail, suffix) != 0)
            continue;
        // Exactly a number the job would write: digits, no leading zero.
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - tail);
        if (number.size() > 10 || number[0] == '0' || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (std::stoull(number) > UINT32_MAX)
            continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

namespace {

// Takes `literal` off the front of `text`.
bool take(std::string_view& text, std::string_view literal)
{
    if (text.substr(0, literal.size()) != literal)
        return false;
    text.remove_prefix(literal.size());
    return true;
}

// Takes a number as a job writes it off the front of `text`: no leading zero, at most 10 digits.
bool take_number(std::string_view& text)
{
    size_t n = 0;
    while (n < text.size() && n < 11 && text[n] >= '0' && text[n] <= '9')
        ++n;
    if (n == 0 || n > 10 || text[0] == '0')
        return false;
    text.remove_prefix(n);
    return true;
}

// What follows the index name in a file a job writes beside its main variant.
bool track_file_suffix(std::string_view rest)
{
    auto ends = [&](std::string_view literal) { return rest == literal; };
    if (take(rest, "-"))
        return take_number(rest) && ends(".key");
    if (take(rest, ".audio"))
        return take_number(rest) && (ends(".m3u8") || (take(rest, "-") && take_number(rest) && ends(".ts")));
    if (take(rest, ".sub"))
        return take_number(rest) && (ends(".m3u8") || (take(rest, "-") && take_number(rest) && ends(".vtt")));
    return rest == ".master.m3u8";
}

} // namespace

void remove_stale_tracks(const std::string& directory, const std::string& index_name)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // An audio rendition's segment still being written: ".<name>.part".
        if (name.size() > 6 && name[0] == '.' && name.substr(name.size() - 5) == ".part")
            name = name.substr(1, name.size() - 6);
        if (name.size() > index_name.size() && name.substr(0, index_name.size()) == index_name &&
            track_file_suffix(name.substr(index_name.size())))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string segment_failure_text(const char* verb, const std::string& path, int error)
{
    return format_text("could not %s '%s': %s", verb, path.c_str(), av_error_text(error).c_str());
}
