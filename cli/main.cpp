// velomar-cli: cuts a local video file into HLS segments and a playlist, for
// scripts and headless machines.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_address.h"
#include "segmenter.h"

namespace {

constexpr const char* kVersion = "1.0.0.1";

constexpr const char* kUsage =
    "usage: velomar-cli [--server ADDR] [--port N] [--max-segments N] [--duration SECONDS]\n"
    "                   [--index-name NAME] INPUT OUTPUT_DIR\n";

constexpr const char* kHelp =
    "Cuts a local video file into MPEG-TS segments and an .m3u8 playlist whose entries\n"
    "point at http://ADDR:PORT/DIR/, where DIR is OUTPUT_DIR's last component.\n"
    "Packets are copied, never re-encoded.\n"
    "\n"
    "  --server ADDR        server address in the playlist (default: this machine's IPv4 address)\n"
    "  --port N             server port, 0-65535 (default 80)\n"
    "  --max-segments N     segments kept in the playlist and on disk, 0-100000;\n"
    "                       0 keeps every segment (default 50)\n"
    "  --duration SECONDS   target segment duration, 1-14400 (default 10)\n"
    "  --index-name NAME    playlist NAME.m3u8, segments NAME.ts-1.ts, ... (default video_list)\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "OUTPUT_DIR is created when missing. Exit status: 0 done, 1 failed, 2 usage error,\n"
    "3 unsupported input.\n";

enum ExitCode { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_UNSUPPORTED = 3 };

struct Options {
    std::string server;
    uint32_t port = 80;
    uint32_t max_segments = 50;
    uint32_t duration = 10;
    std::string index_name = "video_list";
    std::string input;
    std::string output_dir;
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
        if (name == "--server") {
            opt.server = take_value();
            server_given = true;
        } else if (name == "--port") {
            opt.port = number(0, 65535);
        } else if (name == "--max-segments") {
            opt.max_segments = number(0, 100000);
        } else if (name == "--duration") {
            opt.duration = number(1, 14400);
        } else if (name == "--index-name") {
            opt.index_name = take_value();
            if (opt.index_name.empty() || opt.index_name.find('/') != std::string::npos)
                usage_error("--index-name must be a non-empty file name without '/'");
        } else {
            usage_error("unknown option " + name);
        }
    }
    if (positional.size() < 2)
        usage_error(positional.empty() ? "missing INPUT and OUTPUT_DIR" : "missing OUTPUT_DIR");
    if (positional.size() > 2)
        usage_error("unexpected argument '" + positional[2] + "'");
    opt.input = positional[0];
    opt.output_dir = positional[1];
    if (opt.output_dir.empty())
        usage_error("OUTPUT_DIR is empty");
    if (!server_given) {
        opt.server = local_ipv4_address();
        if (opt.server.empty())
            opt.server = "127.0.0.1";
    }
    return opt;
}

// The URL directory: the output directory's last component.
std::string url_directory_name(const std::string& output_dir)
{
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(output_dir, ec).lexically_normal();
    if (ec)
        path = std::filesystem::path(output_dir).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    return path.filename().string();
}

void show_progress(double fraction, void* /*user*/)
{
    std::fprintf(stderr, "\rSegmenting: %5.1f%%", fraction * 100.0);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse_arguments(argc, argv);

    std::error_code ec;
    std::filesystem::create_directories(opt.output_dir, ec);
    if (!std::filesystem::is_directory(opt.output_dir)) {
        std::fprintf(stderr, "velomar-cli: cannot create output directory '%s': %s\n", opt.output_dir.c_str(),
                     (ec ? ec.message() : std::strerror(ENOTDIR)).c_str());
        return EXIT_FAILED;
    }

    const bool terminal = isatty(STDERR_FILENO);
    if (terminal)
        set_segmenter_progress(show_progress, nullptr);

    configure_segmenter(opt.server.c_str(), int(opt.port), opt.max_segments, opt.duration,
                        opt.index_name.c_str());
    const int result = run_segmenter(opt.input.c_str(), opt.output_dir.c_str(),
                                     url_directory_name(opt.output_dir).c_str());
    std::fflush(stdout);
    if (terminal)
        std::fputc('\n', stderr);

    switch (result) {
    case SEGMENTER_DONE:
        return EXIT_DONE;
    case SEGMENTER_UNSUPPORTED_INPUT:
        std::fprintf(stderr, "velomar-cli: unsupported input '%s' (not a readable media file with audio or video)\n",
                     opt.input.c_str());
        return EXIT_UNSUPPORTED;
    default:
        std::fprintf(stderr, "velomar-cli: segmenting failed: could not write the output in '%s'\n",
                     opt.output_dir.c_str());
        return EXIT_FAILED;
    }
}
