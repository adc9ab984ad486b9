// velomar-cli: cuts a local video file into HLS segments and a playlist, for
// scripts and headless machines; can serve what it cuts over HTTP.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "ladder_job.h"
#include "live_feed.h"
#include "network_module.h"
#include "options.h"
#include "segmenter.h"
#include "served_folder.h"
#include "store.h"
#include "text.h"
#include "web_page.h"

namespace {

std::filesystem::path absolute_folder(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(dir, ec).lexically_normal();
    if (ec)
        path = std::filesystem::path(dir).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    return path;
}

// The folders that making `dir` creates, deepest first ("." and ".." steps left out).
std::vector<std::filesystem::path> missing_folders(const std::string& dir)
{
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path path = dir; !path.empty() && !std::filesystem::exists(path, ec);
         path = path.parent_path()) {
        const std::filesystem::path name = path.filename();
        if (!name.empty() && name != "." && name != "..")
            missing.push_back(path);
        if (path == path.parent_path())
            break;
    }
    return missing;
}

// Takes back the folders a refused job made, as long as they are empty: nothing else may
// have been written into them meanwhile.
void remove_empty_folders(const std::vector<std::filesystem::path>& made)
{
    std::error_code ec;
    for (const std::filesystem::path& folder : made)
        if (!std::filesystem::remove(folder, ec))
            return;
}

// --- Signals: the first ends the job cleanly, a second ends the process at once.

volatile sig_atomic_t signal_count = 0;
volatile sig_atomic_t first_signal = 0;
char index_temp_path[4096];

void on_signal(int sig)
{
    if (signal_count == 0) {
        first_signal = sig;
        signal_count = 1;
        request_segmenter_stop();
        return;
    }
    // Nothing partial is left: the unlisted segment and the playlist's temporary file go.
    const char* partial = segmenter_partial_file();
    if (partial[0])
        unlink(partial);
    if (index_temp_path[0])
        unlink(index_temp_path);
    _exit(128 + sig);
}

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read waiting on a slow input must return so the job can stop.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Blocks until SIGINT or SIGTERM arrives.
void wait_for_signal()
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &previous);
    while (!signal_count)
        sigsuspend(&previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Blocks until SIGINT or SIGTERM arrives, meanwhile removing the job's leftover segments
// as their grace ends.
void serve_until_signal(LeftoverRemovals& leftovers)
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &previous);
    while (!signal_count) {
        const double next = leftovers.remove_due();
        if (next < 0) {
            sigsuspend(&previous);
        } else {
            const double wait = std::fmin(next, 3600.0) + 0.001;
            timespec ts{time_t(wait), long((wait - std::floor(wait)) * 1e9)};
            ppoll(nullptr, 0, &ts, &previous);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Tells the publisher of the job's files, and the server serving them, so that requests
// held for a part or a playlist go at once.
class JobFilesListener final : public StoreListener {
public:
    JobFilesListener(StoreListener* publisher, network::Server* server)
        : publisher_(publisher), server_(server)
    {
    }
    void stored(const std::string& name) override
    {
        if (publisher_)
            publisher_->stored(name);
        if (server_)
            server_->files_changed();
    }
    void removed(const std::string& name) override
    {
        if (publisher_)
            publisher_->removed(name);
    }

private:
    StoreListener* const publisher_;
    network::Server* const server_;
};

// --- Progress on a terminal.

void show_progress(double fraction, void* /*user*/)
{
    const SegmenterState& s = segmenter_state;
    if (s.realtime || s.input_duration <= 0) {
        const int at = static_cast<int>(s.position);
        if (s.input_duration > 0) {
            const int total = static_cast<int>(s.input_duration);
            std::fprintf(stderr, "\rLive: %02d:%02d of %02d:%02d", at / 60, at % 60, total / 60, total % 60);
        } else {
            std::fprintf(stderr, "\rLive: %02d:%02d", at / 60, at % 60);
        }
    } else {
        std::fprintf(stderr, "\rSegmenting: %5.1f%%", fraction * 100.0);
    }
    std::fflush(stderr);
}

// The playlist to give a player: in standards mode the multivariant one, else the media
// playlist. After a job (`done`), the one it wrote.
std::string entry_name(const CliOptions& opt, bool done)
{
    if (!segmenter_state.multivariant_filename.empty())
        return segmenter_state.multivariant_filename;
    std::error_code ec;
    const bool multivariant =
        opt.standard && (!done || std::filesystem::is_regular_file(
                                      std::filesystem::path(opt.output_dir) / multivariant_name, ec));
    return multivariant ? multivariant_name : opt.index_name + ".m3u8";
}

// --- The transcoded ladder.

// One line, rewritten in place: how far, frames per second, speed against real time,
// and the time left at that speed.
void show_ladder_progress(const transcode::Ladder& ladder, bool done, std::chrono::steady_clock::time_point started)
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed <= 0)
        return;
    // The position is the start of the latest frame; at the end the whole input is done.
    const double at = done && ladder.duration() > 0 ? ladder.duration() : ladder.position();
    const double total = ladder.duration();
    const double speed = at / elapsed;
    std::string line = total > 0 ? format_text("\rTranscoding: %5.1f%%", std::fmin(at / total, 1.0) * 100.0)
                                 : format_text("\rTranscoding: %02d:%02d", int(at) / 60, int(at) % 60);
    line += format_text("  %.0f fps  %.2fx", ladder.frames_decoded() / elapsed, speed);
    if (total > 0 && speed > 0) {
        const int left = static_cast<int>(std::fmax(total - at, 0.0) / speed + 0.5);
        line += format_text("  %02d:%02d:%02d left ", left / 3600, left / 60 % 60, left % 60);
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Where a live DASH manifest's players ask the time: the built-in server at the address
// the playlists' URLs name, unless given.
std::string dash_utc_url(const CliOptions& opt)
{
    if (!opt.dash_utc_url.empty())
        return opt.dash_utc_url;
    return "http://" + url_host(opt.server) + ":" + std::to_string(opt.port) + "/" + velomar::serve::kTimeName;
}

int run_ladder(const CliOptions& opt, const std::string& url_dir, bool terminal)
{
    LadderJobOptions job;
    std::string error;
    transcode::parse_ladder(*opt.ladder, &job.ladder.request, &error); // checked when read
    job.ladder.preset = opt.preset;
    job.segment_duration = opt.duration;
    job.max_segments = opt.max_segments;
    job.index_name = opt.index_name;
    // A live input: the encoders are fed from its publishers, the channel dated as it came.
    job.realtime = opt.realtime || opt.live;
    if (opt.live)
        job.ladder.source = live_ladder_source(opt.live_settings, [] { return segmenter_stop_requested(); });
    job.fmp4 = opt.segment_format == "fmp4";
    job.part_duration = opt.low_latency ? opt.part_duration : 0;
    job.dash = opt.dash;
    job.dash_utc_url = dash_utc_url(opt);
    job.all_audio = opt.all_audio;
    job.deferred_removal = opt.serve || opt.standard;
    job.listener = segmenter_state.store_listener;
    job.leftovers = segmenter_state.leftover_removals;
    job.url_prefix = opt.base_url ? *opt.base_url
                                  : "http://" + url_host(opt.server) + ":" + std::to_string(opt.port) + "/" +
                                        url_escape(url_dir) + "/";
    // The encoders' own summaries and the decoders' notes are not for the user unless
    // asked for (-v); damaged frames are counted and reported below.
    av_log_set_level(opt.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
    const auto started = std::chrono::steady_clock::now();
    LadderProgressFn progress;
    if (terminal)
        progress = [started](const transcode::Ladder& ladder, bool done) {
            show_ladder_progress(ladder, done, started);
        };
    const LadderJobResult result =
        run_ladder_job(opt.input, opt.output_dir, job, [] { return segmenter_stop_requested(); }, progress);
    if (terminal)
        std::fputc('\n', stderr);
    if (result.damaged_frames > 0)
        std::fprintf(stderr, "velomar-cli: %lld damaged frame(s) of the input were concealed\n",
                     static_cast<long long>(result.damaged_frames));
    segmenter_state.failure_text = result.failure;
    segmenter_state.segments_listed = result.segments_listed;
    segmenter_state.segments_dropped = result.segments_dropped;
    return result.status;
}

// Why `path` cannot be read at all ("" when it can): missing, not allowed, a folder.
std::string unreadable(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    // Not blocking on a FIFO without a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return {};
}

int report(int result, const CliOptions& opt)
{
    switch (result) {
    case SEGMENTER_DONE:
        return EXIT_DONE;
    case SEGMENTER_UNSUPPORTED_INPUT:
        if (opt.live) {
            std::fprintf(stderr, "velomar-cli: no live input from %s (%s)\n",
                         shown_live_url(opt.input, {opt.live_settings.passphrase, opt.live_settings.streamid,
                                                    opt.live_settings.key})
                             .c_str(),
                         segmenter_state.failure_text.c_str());
            return EXIT_FAILED;
        }
        // A file that is not there or cannot be read is no question of format.
        if (const std::string why = unreadable(opt.input); !why.empty()) {
            std::fprintf(stderr, "velomar-cli: cannot open the input '%s': %s\n", opt.input.c_str(), why.c_str());
            return EXIT_FAILED;
        }
        std::fprintf(stderr, "velomar-cli: unsupported input '%s' (%s)\n", opt.input.c_str(),
                     segmenter_state.failure_text.empty() ? "not a readable media file with audio or video"
                                                          : segmenter_state.failure_text.c_str());
        return EXIT_UNSUPPORTED;
    case SEGMENTER_INPUT_FAILED:
        std::fprintf(stderr, "velomar-cli: %s; the segments listed in '%s' are whole\n",
                     segmenter_state.failure_text.c_str(), opt.output_dir.c_str());
        return EXIT_FAILED;
    default:
        std::fprintf(stderr, "velomar-cli: segmenting failed in '%s': %s\n", opt.output_dir.c_str(),
                     segmenter_state.failure_text.empty() ? "could not write the output"
                                                          : segmenter_state.failure_text.c_str());
        return EXIT_FAILED;
    }
}

} // namespace

// A copy job allocates and frees buffers the size of a video frame (40-200 KB) a few
// times for each frame: without this the allocator maps and unmaps the larger ones
// afresh (each page faulted in and zeroed again) and sorts its small free chunks before
// each. Up to 8 MiB of freed memory stays with the process for the next frames.
static void tune_allocator()
{
    mallopt(M_MXFAST, 0);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
}

int main(int argc, char** argv)
{
    tune_allocator();
    CliOptions opt;
    if (const std::optional<int> status = parse_command_line(argc, argv, opt))
        return *status;
    // The library's stream descriptions and warnings only when asked for.
    av_log_set_level(opt.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
    const std::filesystem::path folder = absolute_folder(opt.output_dir);
    // Before anything is printed: whoever reads the URL may signal at once.
    install_signal_handlers();

    // The server comes up first: a port that cannot be had fails before anything is cut.
    std::unique_ptr<network::Server> server;
    std::string served_at; // "http://HOST:PORT/DIR/", at an address the server answers on
    if (opt.serve) {
        velomar::serve::Options serve_options;
        serve_options.root = folder.string();
        serve_options.listen_address = opt.listen ? *opt.listen : network::module().default_listen_address(opt.server);
        serve_options.port = static_cast<uint16_t>(opt.port);
        // Keys the playlist names elsewhere stay off this server.
        serve_options.serve_keys = !opt.key_url;
        serve_options.base_url = opt.base_url.value_or("");
        serve_options.tls_certificate_file = opt.tls_cert.value_or("");
        serve_options.tls_key_file = opt.tls_key.value_or("");
        server = network::module().server(serve_options);
        std::string error;
        if (!server->start(&error)) {
            std::fprintf(stderr, "velomar-cli: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        // Port 0 asks for any free port: the playlist names the one the server got.
        opt.port = server->port();
        const std::string& at = serve_options.listen_address;
        const std::string scheme = opt.tls_cert ? "https" : "http";
        // Over TLS the playlist names the files by https URLs (unless the user named a base).
        if (opt.tls_cert && !opt.base_url && !opt.input.empty())
            opt.base_url = "https://" + url_host(opt.server) + ":" + std::to_string(opt.port) + "/" +
                           url_escape(folder.filename().string()) + "/";
        served_at = scheme + "://" + url_host(served_host(at, opt.server)) + ":" + std::to_string(server->port()) +
                    server->folder_path();
        // A folder served alone says itself which playlist is the one to open.
        std::string entry = entry_name(opt, false);
        if (opt.input.empty()) {
            const std::string found = network::module().entry_playlist(folder.string(), entry);
            if (!found.empty())
                entry = found;
        }
        const std::string url = served_at + url_escape(entry);
        std::fprintf(stderr, "velomar-cli: serving %s at %s://%s:%u%s (player page at /)\nvelomar-cli: playlist: %s\n",
                     serve_options.root.c_str(), scheme.c_str(), at.empty() ? "*" : url_host(at).c_str(), server->port(),
                     server->folder_path().c_str(), url.c_str());
        // Absolute URLs cut for another address or port are not found here.
        if (opt.input.empty())
            if (const auto foreign = first_foreign_url(folder.string(), at, server->port(), scheme))
                std::fprintf(stderr,
                             "velomar-cli: warning: %s points at %s, which is not this server (%s); players "
                             "will not find its files. Cut it again with --server and --port of this server, "
                             "or with --base-url \"\" (relative URLs)\n",
                             foreign->playlist.c_str(), foreign->origin.c_str(),
                             served_at.substr(0, served_at.size() - server->folder_path().size()).c_str());
        // For a phone's camera.
        if (isatty(STDERR_FILENO))
            std::fputs(network::module().terminal_qr(url).c_str(), stderr);
    }

    if (opt.input.empty()) {
        wait_for_signal();
        server->stop();
        return EXIT_DONE;
    }

    const std::vector<std::filesystem::path> made = missing_folders(opt.output_dir);
    std::error_code ec;
    std::filesystem::create_directories(opt.output_dir, ec);
    if (!std::filesystem::is_directory(opt.output_dir)) {
        std::fprintf(stderr, "velomar-cli: cannot create output directory '%s': %s\n", opt.output_dir.c_str(),
                     (ec ? ec.message() : std::strerror(ENOTDIR)).c_str());
        return EXIT_FAILED;
    }
    const std::string temp = opt.output_dir + "/" + index_temp_name;
    if (temp.size() < sizeof index_temp_path)
        std::memcpy(index_temp_path, temp.c_str(), temp.size() + 1);

    const bool terminal = isatty(STDERR_FILENO);
    if (terminal)
        set_segmenter_progress(show_progress, nullptr);

    configure_segmenter(opt.server.c_str(), int(opt.port), opt.max_segments, opt.duration,
                        opt.index_name.c_str());
    set_segmenter_standard(opt.standard);
    set_segmenter_realtime(opt.realtime);
    set_segmenter_fmp4(opt.segment_format == "fmp4");
    set_segmenter_single_file(opt.single_file);
    set_segmenter_dash(opt.dash, dash_utc_url(opt).c_str());
    set_segmenter_low_latency(opt.low_latency ? opt.part_duration : 0);
    set_segmenter_live(opt.live_settings);
    // Players of a served or standards-mode playlist may still fetch a segment that has just
    // left the window.
    set_segmenter_deferred_removal(opt.serve || opt.standard);
    // While the server goes on after the job, segments still in their grace go on
    // schedule, not all at the job's end; whatever still waits goes when the program does.
    LeftoverRemovals leftovers;
    if (server)
        set_segmenter_leftover_removals(&leftovers);
    set_segmenter_base_url(opt.base_url ? opt.base_url->c_str() : nullptr);
    std::unique_ptr<network::Publisher> publisher;
    if (opt.publish) {
        velomar::publish::PublisherSettings settings;
        settings.origin.url = *opt.publish;
        settings.origin.headers = opt.publish_headers;
        settings.origin.timeout_seconds = long(opt.publish_timeout);
        settings.folder = opt.output_dir;
        settings.delete_removed = !opt.publish_no_delete;
        settings.live = opt.realtime || opt.live;
        // Keys served from elsewhere never go to the origin.
        settings.publish_keys = !opt.key_url;
        // A try waits no longer than a stall may last: a short timeout asks for a quick verdict.
        const std::chrono::milliseconds timeout(1000L * opt.publish_timeout);
        settings.first_backoff = std::min(settings.first_backoff, timeout / 2);
        settings.longest_backoff = std::min(settings.longest_backoff, timeout);
        settings.say = [](const std::string& line) { std::fprintf(stderr, "velomar-cli: %s\n", line.c_str()); };
        std::fprintf(stderr, "velomar-cli: publishing to %s\n", network::module().shown_origin_url(*opt.publish).c_str());
        publisher = network::module().publisher(std::move(settings));
        set_segmenter_store_listener(publisher.get());
    }
    // Only a low-latency job's server waits on the job's files.
    std::optional<JobFilesListener> job_files;
    if (opt.low_latency && server) {
        job_files.emplace(publisher.get(), server.get());
        set_segmenter_store_listener(&*job_files);
    }
    TrackSettings tracks;
    tracks.encrypt = opt.encrypt;
    tracks.key = opt.key;
    tracks.key_url = opt.key_url.value_or("");
    tracks.key_rotation = opt.key_rotation;
    tracks.all_audio = opt.all_audio;
    set_segmenter_tracks(tracks);
    // Keys served from elsewhere: the user has to put them there, so they are told where
    // they are and which URL the playlist gives players (never the key itself).
    if (opt.encrypt && opt.key_url && !opt.ladder) {
        const std::string first = opt.index_name + "-1.key";
        const std::string files = opt.key_rotation ? first + ", " + opt.index_name + "-2.key, ..." : first;
        std::string url = *opt.key_url;
        if (url.back() == '/')
            url += url_escape(first) + (opt.key_rotation ? ", ..." : "");
        std::fprintf(stderr, "velomar-cli: keys stay in %s (%s, mode 0600)%s; the playlist expects them at %s\n",
                     folder.c_str(), files.c_str(), opt.publish ? ", never published" : "", url.c_str());
    }
    // A signal that came before the job was set up still stops it.
    if (signal_count)
        request_segmenter_stop();
    // The URL directory: the output directory's last component.
    int result;
    if (opt.ladder) {
        result = run_ladder(opt, folder.filename().string(), terminal);
    } else {
        result = run_segmenter(opt.input.c_str(), opt.output_dir.c_str(), folder.filename().c_str());
        if (terminal)
            std::fputc('\n', stderr);
    }
    std::fflush(stdout);
    index_temp_path[0] = '\0';
    // What the folder holds goes out before the program ends, a failed job's too.
    bool published = true;
    if (publisher) {
        set_segmenter_store_listener(nullptr);
        published = publisher->finish();
        if (published)
            std::fprintf(stderr, "velomar-cli: published %d files, deleted %d\n", publisher->files_sent(),
                         publisher->files_deleted());
    }
    if (result == SEGMENTER_UNSUPPORTED_INPUT)
        remove_empty_folders(made);

    if (signal_count) {
        if (result == SEGMENTER_UNSUPPORTED_INPUT)
            std::fprintf(stderr, "velomar-cli: interrupted before the input could be read\n");
        else if (result != SEGMENTER_DONE)
            report(result, opt);
        else
            std::fprintf(stderr, "velomar-cli: interrupted; the playlist lists what was cut\n");
        return 128 + first_signal;
    }
    int status = report(result, opt);
    if (status == EXIT_DONE && !published)
        status = EXIT_FAILED;
    if (status != EXIT_DONE)
        return status;
    // A file's beginning is not expected to leave its playlist as a live stream's does.
    if (!opt.realtime && !opt.live && segmenter_state.segments_dropped > 0)
        std::fprintf(stderr,
                     "velomar-cli: the playlist lists only the last %u of %u segments (--max-segments %u); "
                     "--max-segments 0 keeps all\n",
                     segmenter_state.segments_listed,
                     segmenter_state.segments_listed + segmenter_state.segments_dropped, opt.max_segments);
    // The closing line: what to give a player.
    const std::string entry = entry_name(opt, true);
    if (!server) {
        std::fprintf(stderr, "velomar-cli: done: open %s\n",
                     (std::filesystem::path(opt.output_dir) / entry).string().c_str());
        return status;
    }
    std::fprintf(stderr, "velomar-cli: done: open %s (serving until Ctrl-C)\n",
                 (served_at + url_escape(entry)).c_str());
    serve_until_signal(leftovers);
    server->stop();
    return EXIT_DONE;
}
