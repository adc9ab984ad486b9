// velomar-cli: cuts a local video file into HLS segments and a playlist, for
// scripts and headless machines; can serve what it cuts over HTTP.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http_server.h"
#include "local_address.h"
#include "segmenter.h"

namespace {

constexpr const char* kVersion = "1.0.0.1";

constexpr const char* kUsage =
    "usage: velomar-cli [--server ADDR] [--port N] [--max-segments N] [--duration SECONDS]\n"
    "                   [--index-name NAME] [--standard] [--base-url URL] [--realtime]\n"
    "                   [--serve [--listen ADDR]] INPUT OUTPUT_DIR\n"
    "       velomar-cli --serve [--listen ADDR] [--port N] [--server ADDR] [--index-name NAME] DIR\n";

constexpr const char* kHelp =
    "Cuts a local video file into MPEG-TS segments and an .m3u8 playlist whose entries\n"
    "point at http://ADDR:PORT/DIR/, where DIR is OUTPUT_DIR's last component.\n"
    "Packets are copied, never re-encoded.\n"
    "\n"
    "  --server ADDR        server address in the playlist: a host name, an IPv4 or an\n"
    "                       IPv6 address (default: this machine's IPv4 address)\n"
    "  --port N             server port, 0-65535 (default 80)\n"
    "  --max-segments N     segments kept in the playlist and on disk, 0-100000;\n"
    "                       0 keeps every segment (default 50)\n"
    "  --duration SECONDS   target segment duration, 1-14400 (default 10)\n"
    "  --index-name NAME    playlist NAME.m3u8, segments NAME.ts-1.ts, ... (default video_list)\n"
    "  --standard           standards mode: cut on key frames only, clock from the input's\n"
    "                       first timestamp, exact EXTINF with three decimals, and the tags\n"
    "                       EXT-X-VERSION, EXT-X-PLAYLIST-TYPE and EXT-X-INDEPENDENT-SEGMENTS.\n"
    "                       Use it for players other than hls.js and ffmpeg, for Apple\n"
    "                       devices, and for accurate seeking. Without it every segment is\n"
    "                       cut at the target duration whatever the frame, as the classic\n"
    "                       output always has been.\n"
    "  --base-url URL       text written before each segment name instead of\n"
    "                       http://ADDR:PORT/DIR/; \"\" writes bare names (relative URLs)\n"
    "  --realtime           read the input at its own pace, as a live source: the playlist\n"
    "                       grows by one segment per target duration and, with\n"
    "                       --max-segments, slides like a live playlist\n"
    "  --serve              serve OUTPUT_DIR's parent over HTTP on --port while cutting, so the\n"
    "                       playlist's URLs resolve; keeps serving after the job until Ctrl-C\n"
    "                       or SIGTERM. With DIR alone, serves an existing output folder.\n"
    "  --listen ADDR        address the server binds to (default: the --server address when\n"
    "                       it belongs to this machine, otherwise all interfaces)\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "OUTPUT_DIR is created when missing; one job at a time may write into it. The first\n"
    "Ctrl-C or SIGTERM ends the job as the end of the input would (the playlist gets its\n"
    "end tag); a second one ends it at once.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 unsupported input, 130 or 143 when\n"
    "interrupted by SIGINT or SIGTERM.\n";

enum ExitCode { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_UNSUPPORTED = 3 };

struct Options {
    std::string server;
    uint32_t port = 80;
    uint32_t max_segments = 50;
    uint32_t duration = 10;
    std::string index_name = "video_list";
    bool standard = false;
    std::optional<std::string> base_url;
    bool realtime = false;
    bool serve = false;
    std::string listen;
    bool listen_given = false;
    std::string input;      // empty when only serving
    std::string output_dir; // or the folder served
};

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "velomar-cli: %s\n%s", message.c_str(), kUsage);
    std::exit(EXIT_USAGE);
}

// Whole decimal number within [low, high]; nothing else is accepted.
std::optional<uint32_t> parse_number(const std::string& text, uint32_t low, uint32_t high)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// A host name, an IPv4 address, or an IPv6 address with or without brackets.
bool valid_host(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (bare.find(':') != std::string::npos)
        return inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
    if (bare != host)
        return false;
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return inet_pton(AF_INET, host.c_str(), buffer) == 1;
    static const std::regex name(R"(([A-Za-z0-9]([A-Za-z0-9_-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9_-]{0,61}[A-Za-z0-9])?)*\.?)");
    return host.size() <= 253 && std::regex_match(host, name);
}

Options parse_arguments(int argc, char** argv)
{
    Options opt;
    std::vector<std::string> positional;
    bool server_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                positional.emplace_back(argv[i]);
            break;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n%s", kUsage, kHelp);
            std::exit(EXIT_DONE);
        }
        if (arg == "--version") {
            std::printf("velomar-cli %s\n", kVersion);
            std::exit(EXIT_DONE);
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        auto take_value = [&]() -> std::string {
            if (value)
                return *value;
            if (i + 1 >= argc)
                usage_error("option " + name + " needs a value");
            return argv[++i];
        };
        auto number = [&](uint32_t low, uint32_t high) {
            const std::string text = take_value();
            const auto parsed = parse_number(text, low, high);
            if (!parsed)
                usage_error(name + " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not '" + text + "'");
            return *parsed;
        };
        auto text = [&] {
            const std::string given = take_value();
            if (has_control_character(given))
                usage_error(name + " must not contain control characters");
            return given;
        };
        auto flag = [&] {
            if (value)
                usage_error("option " + name + " takes no value");
            return true;
        };
        if (name == "--server") {
            opt.server = text();
            if (!valid_host(opt.server))
                usage_error("--server must be a host name, an IPv4 or an IPv6 address, not '" + opt.server + "'");
            server_given = true;
        } else if (name == "--port") {
            opt.port = number(0, 65535);
        } else if (name == "--max-segments") {
            opt.max_segments = number(0, 100000);
        } else if (name == "--duration") {
            opt.duration = number(1, 14400);
        } else if (name == "--index-name") {
            opt.index_name = text();
            if (opt.index_name.empty() || opt.index_name.find('/') != std::string::npos)
                usage_error("--index-name must be a non-empty file name without '/'");
        } else if (name == "--standard") {
            opt.standard = flag();
        } else if (name == "--base-url") {
            opt.base_url = text();
        } else if (name == "--realtime") {
            opt.realtime = flag();
        } else if (name == "--serve") {
            opt.serve = flag();
        } else if (name == "--listen") {
            opt.listen = text();
            if (!valid_host(opt.listen))
                usage_error("--listen must be a host name, an IPv4 or an IPv6 address, not '" + opt.listen + "'");
            opt.listen_given = true;
        } else {
            usage_error("unknown option " + name);
        }
    }
    const bool serve_only = opt.serve && positional.size() == 1;
    if (positional.size() < 2 && !serve_only)
        usage_error(positional.empty() ? "missing INPUT and OUTPUT_DIR" : "missing OUTPUT_DIR");
    if (positional.size() > 2)
        usage_error("unexpected argument '" + positional[2] + "'");
    if (opt.listen_given && !opt.serve)
        usage_error("--listen goes with --serve");
    if (serve_only) {
        opt.output_dir = positional[0];
    } else {
        opt.input = positional[0];
        opt.output_dir = positional[1];
    }
    if (opt.output_dir.empty())
        usage_error(serve_only ? "DIR is empty" : "OUTPUT_DIR is empty");
    if (has_control_character(opt.output_dir))
        usage_error("OUTPUT_DIR must not contain control characters");
    if (!server_given) {
        opt.server = local_ipv4_address();
        if (opt.server.empty())
            opt.server = "127.0.0.1";
    }
    return opt;
}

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

std::string playlist_url(const Options& opt, const std::string& url_dir)
{
    const std::string index = url_escape(opt.index_name) + ".m3u8";
    if (opt.base_url)
        return *opt.base_url + index;
    return "http://" + url_host(opt.server) + ":" + std::to_string(opt.port) + "/" + url_escape(url_dir) + "/" + index;
}

int report(int result, const Options& opt)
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
    Options opt = parse_arguments(argc, argv);
    const std::filesystem::path folder = absolute_folder(opt.output_dir);

    // The server comes up first: a port that cannot be had fails before anything is cut.
    std::optional<velomar::serve::HttpServer> server;
    if (opt.serve) {
        velomar::serve::Options serve_options;
        serve_options.root = folder.parent_path().string();
        serve_options.listen_address = opt.listen_given ? opt.listen : velomar::serve::default_listen_address(opt.server);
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
        std::fprintf(stderr, "velomar-cli: serving %s at http://%s:%u/\nvelomar-cli: playlist: %s\n",
                     serve_options.root.c_str(), at.empty() ? "*" : url_host(at).c_str(), server->port(),
                     playlist_url(opt, folder.filename().string()).c_str());
    }
    install_signal_handlers();

    if (opt.input.empty()) {
        wait_for_signal();
        server->stop();
        return EXIT_DONE;
    }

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
    set_segmenter_base_url(opt.base_url ? opt.base_url->c_str() : nullptr);
    // A signal that came before the job was set up still stops it.
    if (signal_count)
        request_segmenter_stop();
    // The URL directory: the output directory's last component.
    const int result = run_segmenter(opt.input.c_str(), opt.output_dir.c_str(), folder.filename().c_str());
    std::fflush(stdout);
    if (terminal)
        std::fputc('\n', stderr);
    index_temp_path[0] = '\0';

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
    if (!server || status != EXIT_DONE)
        return status;
    std::fprintf(stderr, "velomar-cli: done; serving until Ctrl-C\n");
    wait_for_signal();
    server->stop();
    return EXIT_DONE;
}
