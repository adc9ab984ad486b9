/*
 * Wraps a local file as a ladder source. open() builds a libavformat context limited to the file
 * protocol and hooks an interrupt callback to the shared stop flag, so a blocking open, probe or
 * read gives up once stop is set. streams() and read() only work after open() returned 0.
 */
#include "ladder_source.h"

#include "av_handles.h"
#include "text.h"

namespace transcode {

namespace {

// libavformat polls this during blocking I/O; returning 1 makes the pending call fail, which is
// how request_stop cuts a read short.
int interrupt_on_stop(void* opaque)
{
    return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}

class FileSource : public LadderSource {
public:
    FileSource(std::string path, const std::atomic<bool>* stop) : path_(std::move(path)), stop_(stop) {}

    int open(std::string* failure) override
    {
        // Local files only: a crafted input must not make the library open network addresses.
        AVDictionary* format_options = nullptr;
        av_dict_set(&format_options, "protocol_whitelist", "file", 0);
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) {
            *failure = "out of memory";
            return AVERROR(ENOMEM);
        }
        ctx->interrupt_callback.callback = interrupt_on_stop;
        // The cast is only to fit the void* field; the callback only loads the flag.
        ctx->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(stop_);
        const int ret = avformat_open_input(&ctx, path_.c_str(), nullptr, &format_options);
        av_dict_free(&format_options);
        if (ret < 0) {
            *failure = "cannot open the input: " + av_error_text(ret);
            return ret;
        }
        // Owned from here so the context is freed even when probing fails; avformat_open_input
        // frees it itself on failure.
        input_.reset(ctx);
        if (const int info = avformat_find_stream_info(ctx, nullptr); info < 0) {
            *failure = "cannot read the input's stream information";
            return info;
        }
        return 0;
    }
    AVFormatContext* streams() override { return input_.get(); }
    int read(AVPacket* packet) override { return av_read_frame(input_.get(), packet); }

private:
    std::string path_;
    // Not owned; it is read by the interrupt callback, so it must outlive the source.
    const std::atomic<bool>* stop_;
    InputContextPtr input_;
};

} // namespace

std::unique_ptr<LadderSource> file_source(const std::string& path, const std::atomic<bool>* stop)
{
    return std::make_unique<FileSource>(path, stop);
}

} // namespace transcode
