/*
 * Writes a job's files into a local folder. replace() stages text in a temporary file and renames
 * it over the target, and tells the listener nothing; stored() does that. remove() unlinks a
 * listed file and then tells the listener, while discard() only unlinks.
 */
#include "store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "segment_file.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

LocalStore::LocalStore(std::string directory, StoreListener* listener)
    : directory_(std::move(directory)), listener_(listener)
{
}

StoreFailure LocalStore::replace(const std::string& name, const std::string& text, const char* temp_name) const
{
    const std::string target = path(name);
    const std::string temp = path(temp_name);
    const int fd = create_fresh_file(temp);
    // fdopen takes over the descriptor, so from here on closing the FILE closes it too.
    FilePtr fp(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!fp) {
        const int error = errno;
        // The descriptor opened but fdopen failed, so close it by hand and drop the empty
        // temporary file.
        if (fd >= 0) {
            ::close(fd);
            std::remove(temp.c_str());
        }
        return {StoreFailure::Create, error};
    }
    // The stream is closed before the temporary file is removed, so nothing stays open on a name
    // that is gone.
    auto fail = [&](StoreFailure::Step step, int error) {
        fp.reset();
        std::remove(temp.c_str());
        return StoreFailure{step, error};
    };
    if (!text.empty() && std::fwrite(text.data(), text.size(), 1, fp.get()) != 1)
        return fail(StoreFailure::Write, errno);
    // A full disk often shows only when the buffered text reaches the file.
    if (std::fflush(fp.get()) != 0 || std::ferror(fp.get()))
        return fail(StoreFailure::Write, errno);
    // release() keeps the deleter from closing the stream a second time; a failing close may mean
    // data never reached the file.
    if (std::fclose(fp.release()) != 0) {
        const int error = errno;
        std::remove(temp.c_str());
        return {StoreFailure::Close, error};
    }
    // The rename swaps the whole file at once, so a reader never sees half the text.
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        std::remove(temp.c_str());
        return {StoreFailure::Rename, error};
    }
    return {};
}

void LocalStore::discard(const std::string& name) const
{
    ::unlink(path(name).c_str());
}

void LocalStore::remove(const std::string& name) const
{
    ::unlink(path(name).c_str());
    if (listener_)
        listener_->removed(name);
}

void LocalStore::stored(const std::string& name) const
{
    if (listener_)
        listener_->stored(name);
}
