// velomar-cli: cuts a local video file into HLS segments and a playlist, for
// scripts and headless machines; can serve what it cuts over HTTP.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"
#include "options.h"
#include "terminal_qr.h"
#include "segmenter.h"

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

std::string playlist_url(const CliOptions& opt, const std::string& url_dir, const std::string& name = "")
{
    const std::string index = url_escape(name.empty() ? opt.index_name + ".m3u8" : name);
    if (opt.base_url)
        return *opt.base_url + index;
    return "http://" + url_host(opt.server) + ":" + std::to_string(opt.port) + "/" + url_escape(url_dir) + "/" + index;
}

int report(int result, const CliOptions& opt)
{
    switch (result) {
    case SEGMENTER_DONE:
        return EXIT_DONE;
    case SEGMENTER_UNSUPPORTED_INPUT:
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

int main(int argc, char** argv)
{
    CliOptions opt;
    if (const std::optional<int> status = parse_command_line(argc, argv, opt))
        return *status;
    const std::filesystem::path folder = absolute_folder(opt.output_dir);

    // The server comes up first: a port that cannot be had fails before anything is cut.
    std::optional<velomar::serve::HttpServer> server;
    if (opt.serve) {
        velomar::serve::Options serve_options;
        serve_options.root = folder.string();
        serve_options.listen_address = opt.listen ? *opt.listen : velomar::serve::default_listen_address(opt.server);
        serve_options.port = static_cast<uint16_t>(opt.port);
        server.emplace(serve_options);
        std::string error;
        if (!server->start(&error)) {
            std::fprintf(stderr, "velomar-cli: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        // Port 0 asks for any free port: the playlist names the one the server got.
        opt.port = server->port();
        const std::string& at = serve_options.listen_address;
        const std::string url = playlist_url(opt, folder.filename().string());
        std::fprintf(stderr, "velomar-cli: serving %s at http://%s:%u%s (player page at /)\nvelomar-cli: playlist: %s\n",
                     serve_options.root.c_str(), at.empty() ? "*" : url_host(at).c_str(), server->port(),
                     server->folder_path().c_str(), url.c_str());
        // For a phone's camera.
        if (isatty(STDERR_FILENO))
            std::fputs(velomar::serve::terminal_qr(url).c_str(), stderr);
    }
    install_signal_handlers();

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
    // Players of a served or standards-mode playlist may still fetch a segment that has just
    // left the window.
    set_segmenter_deferred_removal(opt.serve || opt.standard);
    set_segmenter_base_url(opt.base_url ? opt.base_url->c_str() : nullptr);
    TrackSettings tracks;
    tracks.encrypt = opt.encrypt;
    tracks.key = opt.key;
    tracks.key_url = opt.key_url.value_or("");
    tracks.key_rotation = opt.key_rotation;
    tracks.all_audio = opt.all_audio;
    set_segmenter_tracks(tracks);
    // A signal that came before the job was set up still stops it.
    if (signal_count)
        request_segmenter_stop();
    // The URL directory: the output directory's last component.
    const int result = run_segmenter(opt.input.c_str(), opt.output_dir.c_str(), folder.filename().c_str());
    std::fflush(stdout);
    if (terminal)
        std::fputc('\n', stderr);
    index_temp_path[0] = '\0';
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
    const int status = report(result, opt);
    // Renditions are named by the multivariant playlist: that is the one to open.
    if (status == EXIT_DONE && !segmenter_state.multivariant_filename.empty())
        std::fprintf(stderr, "velomar-cli: multivariant playlist: %s\n",
                     playlist_url(opt, folder.filename().string(), segmenter_state.multivariant_filename).c_str());
    if (!server || status != EXIT_DONE)
        return status;
    std::fprintf(stderr, "velomar-cli: done; serving until Ctrl-C\n");
    wait_for_signal();
    server->stop();
    return EXIT_DONE;
}
