// velomar-cli's options, read with CLI11.
//
// To add options: put their fields in CliOptions (options.h) under a comment naming the
// group, write an add_..._options function below that declares them through an OptionGroup,
// and call it in parse_command_line; the order of those calls is the order of --help.
#include "options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

#include "ladder.h"
#include "local_address.h"
#include "option_group.h"
#include "keys.h"
#include "network_module.h"
#include "segmenter.h"

namespace {

// Printed by --version as "velomar-cli " followed by this text and a newline.
constexpr const char* kVersion = "1.0.0.1";

// Stays short so that new options need no change here; --help lists them all.
constexpr const char* kUsage =
    "usage: velomar-cli [OPTIONS] INPUT OUTPUT_DIR\n"
    "       velomar-cli --serve [--listen ADDR] [--port N] [--server ADDR] [--index-name NAME] DIR\n";

// Set as the CLI11 app description. HelpLayout::make_help prints it right after kUsage.
constexpr const char* kDescription =
    "Cuts a local video file into MPEG-TS segments and an .m3u8 playlist whose entries\n"
    "point at http://ADDR:PORT/DIR/, where DIR is OUTPUT_DIR's last component.\n"
    "Packets are copied, never re-encoded, except with --ladder.\n";

// Set as the app footer, which HelpLayout::make_help appends last, after a blank line.
constexpr const char* kFooter =
    "OUTPUT_DIR is created when missing; one job at a time may write into it. The first\n"
    "Ctrl-C or SIGTERM ends the job as the end of the input would (the playlist gets its\n"
    "end tag); a second one ends it at once.\n"
    "Exit status: 0 done, 1 failed (also an input that cannot be opened), 2 usage error,\n"
    "3 unsupported input, 130 or 143 when interrupted by SIGINT or SIGTERM.\n";

// --help: option names in the first column, their help wrapped in the second.
constexpr size_t kNameColumn = 23;
// Descriptions are wrapped to kLineWidth - 1 - kNameColumn = 80 - 1 - 23 = 56 columns. The name
// column plus a description line then stays within 79 characters.
constexpr size_t kLineWidth = 80;

// Greedy word wrap of each paragraph (line) of `text` to `width` columns.
std::string wrap(const std::string& text, size_t width)
{
    // Greedy: each word goes on the current line if it fits, otherwise it starts a new one.
    // Example with width 10 and "one two three": "one" leaves column 3; "two" fits (3 + 1 + 3 =
    // 7); "three" would reach 13, so it starts a new line. The result is "one two\nthree".
    std::string out;
    std::istringstream paragraphs(text);
    std::string paragraph;
    // Each '\n' in `text` ends a paragraph. Paragraphs are never joined, and an empty paragraph
    // gives an empty line.
    while (std::getline(paragraphs, paragraph)) {
        // A newline only between paragraphs, so the result never ends in one.
        if (!out.empty())
            out += '\n';
        std::istringstream words(paragraph);
        std::string word;
        size_t column = 0;
        // Extraction with >> skips every run of whitespace, so several spaces or tabs between
        // words become one space.
        while (words >> word) {
            // The column > 0 test places the first word of a line even when it is longer than
            // `width`. Such a word is never broken; it gets a line of its own.
            if (column > 0 && column + 1 + word.size() > width) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
        }
    }
    return out;
}

// CLI11 formatter for --help. It prints kUsage, the description, the option groups with names in a
// kNameColumn-wide column and descriptions wrapped by wrap(), and the footer.
class HelpLayout : public CLI::Formatter {
public:
    // Sets the width of the column that holds the option names.
    HelpLayout() { column_width(kNameColumn); }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override
    {
        // The name argument CLI11 passes is ignored, so the usage lines always come from kUsage.
        // The "\n" after each block, which already ends in a newline, leaves a blank line between
        // blocks.
        return std::string(kUsage) + "\n" + app->get_description() + "\n" + make_groups(app, mode) + "\n" +
               app->get_footer();
    }

    // The blank line between groups comes from make_groups alone.
    std::string make_group(std::string heading, bool positional, std::vector<const CLI::Option*> options) const override
    {
        // CLI11 starts each group's text with a newline. substr(1) drops that first character, so
        // only the separation make_groups adds remains between groups.
        return Formatter::make_group(std::move(heading), positional, std::move(options)).substr(1);
    }

    std::string make_option_name(const CLI::Option* option, bool positional) const override
    {
        std::string names = Formatter::make_option_name(option, positional);
        // Adds one space after each comma: "-h,--help" becomes "-h, --help". The next search
        // starts at comma + 2, past the inserted space, so no comma gets two.
        for (size_t comma = names.find(','); comma != std::string::npos; comma = names.find(',', comma + 2))
            names.insert(comma + 1, " ");
        return names;
    }

    std::string make_option_desc(const CLI::Option* option) const override
    {
        // Wraps each option's help to the 56 columns left beside the name column.
        return wrap(option->get_description(), kLineWidth - 1 - kNameColumn);
    }
};

// Whole decimal number within [low, high]; nothing else is accepted.
bool whole_number(const std::string& text, uint32_t low, uint32_t high)
{
    // Capped at nine digits, the value is below 10^9, so strtoul cannot overflow even where
    // unsigned long has 32 bits. The bounds test therefore sees the real value. "+5", " 5", "5.0"
    // and "0x10" fail the digit test; "0012" passes as 12.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The text holds digits only by now, so no end pointer or errno check is needed.
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // Both bounds are inclusive: with 1 to 14400, "14400" is accepted and "14401" refused.
    return value >= low && value <= high;
}

// A host name, an IPv4 address, or an IPv6 address with or without brackets.
bool valid_host(const std::string& host)
{
    // Sized for an IPv6 address, which is also large enough for IPv4. Only inet_pton's result is
    // used, never the bytes.
    unsigned char buffer[sizeof(in6_addr)];
    std::string bare = host;
    // Brackets are removed only when both are there and something lies between them. "[]" stays as
    // it is and fails the checks below.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    // Any colon means IPv6, with or without brackets. "::1" and "[::1]" both pass; "host:80"
    // fails.
    if (bare.find(':') != std::string::npos)
        return inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
    // Brackets were removed but the text has no colon. Only IPv6 may be bracketed, so "[example]"
    // is refused.
    if (bare != host)
        return false;
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return inet_pton(AF_INET, host.c_str(), buffer) == 1;
    // Dot-separated labels of 1 to 63 characters (a first character, up to 61 more, and a last
    // one). Labels may hold letters, digits, '_' and '-', but may not start or end with '-' or
    // '_'. One trailing dot is allowed.
    static const std::regex name(R"(([A-Za-z0-9]([A-Za-z0-9_-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9_-]{0,61}[A-Za-z0-9])?)*\.?)");
    // 253 characters at most for the whole name, on top of the per-label limit.
    return host.size() <= 253 && std::regex_match(host, name);
}

// Has the TextCheck signature, so it can be passed as the `valid` of --server and --listen. The
// refused value is quoted in the message.
void check_host(const std::string& name, const std::string& value)
{
    if (!valid_host(value))
        throw UsageError(name + " must be a host name, an IPv4 or an IPv6 address, not '" + value + "'");
}

// ------------------------------------------------------------------ option groups

void add_cutting_options(OptionGroup group, CliOptions& opt)
{
    // The pointer is kept so that the check below can tell a given --duration from the default.
    const CLI::Option* duration = group.number("--duration", "SECONDS", opt.duration, 1, 14400,
                                               "target segment duration, 1-14400 (default 10; 6 with --ladder)");
    // This step is added first, so it runs before the ladder and low-latency steps. Those read
    // duration_given to decide whether they may replace the default duration.
    group.after_parse([&opt, duration] { opt.duration_given = duration->count() > 0; });
    group.flag("--standard", opt.standard,
               "standards mode: cut on key frames only, clock from the input's first timestamp, exact "
               "EXTINF with three decimals, and the tags EXT-X-VERSION, EXT-X-PLAYLIST-TYPE and "
               "EXT-X-INDEPENDENT-SEGMENTS. It also writes master.m3u8, the multivariant playlist to give "
               "players (BANDWIDTH, CODECS, RESOLUTION... measured on the output), and for video "
               "NAME-iframes.m3u8, an I-frame playlist (each key frame a byte range of its segment; none for audio "
               "alone or with --encrypt). Use it "
               "for players other than hls.js and ffmpeg, for Apple devices, and for accurate seeking. "
               "Without it every segment is cut at the target "
               "duration whatever the frame, as the classic output always has been.");
    group.flag("--realtime", opt.realtime,
               "read the input at its own pace, as a live source: the playlist grows by one segment per "
               "target duration and, with --max-segments, slides like a live playlist. With --standard each "
               "segment gets EXT-X-PROGRAM-DATE-TIME: the wall-clock time the channel began plus the segment's place in "
               "the input (read again from the wall clock after a break, or when the two part by over a second).");
}

void add_segment_options(OptionGroup group, CliOptions& opt)
{
    // The pointer lets the step below record whether --segment-format was given, as opposed to
    // left at its default.
    const CLI::Option* format = group.text("--segment-format", "FORMAT", opt.segment_format,
               "with --standard: ts (MPEG-TS, the default) or fmp4 (fragmented MP4: NAME-init.mp4 named by "
               "EXT-X-MAP, segments NAME-1.m4s, ...; HEVC tagged hvc1, AV1 av01). Apple devices need fmp4 "
               "for HEVC and AV1.",
               [](const std::string& name, const std::string& value) {
                   // Exact, case-sensitive match: "TS" or "mp4" is refused.
                   if (value != "ts" && value != "fmp4")
                       throw UsageError(name + " must be ts or fmp4, not '" + value + "'");
               });
    group.flag("--single-file", opt.single_file,
               "with --standard: one media file, NAME.ts or NAME.mp4 (the init segment at its start), each "
               "segment listed as an EXT-X-BYTERANGE of it; --max-segments then trims the playlist only");
    group.flag("--dash", opt.dash,
               "with --standard --segment-format fmp4: NAME.mpd beside master.m3u8, a DASH manifest "
               "(isoff-live, SegmentTemplate with SegmentTimeline) of the same segment files, for players "
               "that ask for MPEG-DASH (smart TVs, Android's ExoPlayer, dash.js sites, set-top boxes). Static "
               "when the job ends; with --realtime or --max-segments a dynamic manifest updated with every "
               "segment, whose players ask the time from the built-in server (see --dash-utc-url). The audio "
               "is then a rendition of its own (NAME.audio1-N.m4s, named by master.m3u8 too; every audio "
               "stream with --all-audio) and each subtitle track is also one whole file, NAME.subK.vtt. "
               "Not with --single-file or --encrypt.");
    group.text("--dash-utc-url", "URL", opt.dash_utc_url,
               "with --dash: the URL a live manifest's players ask the time from (UTCTiming, an ISO date as "
               "text, as the built-in server answers at /velomar-time). Default: that of the built-in server "
               "beside the playlists; give one when the job only publishes.",
               [](const std::string& name, const std::string& value) {
                   if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
                       throw UsageError(name + " must be an http:// or https:// URL, not '" + value + "'");
                   // Every byte up to 0x20 (the controls and the space) and 0x7f is refused, so
                   // the URL can go into the manifest as it stands.
                   for (const unsigned char c : value)
                       if (c <= 0x20 || c == 0x7f)
                           throw UsageError(name + " must be a URL without spaces or control characters");
               });
    // Runs after the ladder step, so --ladder has already set opt.standard. It also runs before
    // the low-latency step, which reads segment_format_given.
    group.after_parse([&opt, format] {
        opt.segment_format_given = format->count() > 0;
        // Both conditions count: --dash with --standard but ts segments is refused, just as --dash
        // without --standard is.
        if (opt.dash && (!opt.standard || opt.segment_format != "fmp4"))
            throw UsageError("--dash needs --standard --segment-format fmp4: DASH players read fragmented MP4");
        if (opt.dash && opt.single_file)
            throw UsageError("--dash does not go with --single-file: its segments have no numbered names");
        if (opt.dash && opt.encrypt)
            throw UsageError("--dash does not go with --encrypt: DASH players cannot decrypt whole-segment "
                             "AES-128");
        if (!opt.dash && !opt.dash_utc_url.empty())
            throw UsageError("--dash-utc-url goes with --dash");
        // Refuses a non-default format outside standards mode; --ladder counts as standards mode
        // because its step ran first.
        if (!opt.standard && opt.segment_format != "ts")
            throw UsageError("--segment-format goes with --standard");
        if (!opt.standard && opt.single_file)
            throw UsageError("--single-file goes with --standard");
        if (opt.ladder && opt.single_file)
            throw UsageError("--single-file does not go with --ladder yet");
        // Whole-file AES-128 would make one range of the file that only decrypts from its start.
        if (opt.encrypt && opt.single_file)
            throw UsageError("--single-file does not go with --encrypt: a byte range of one encrypted file "
                             "cannot be decrypted on its own");
    });
}

// A decimal number of seconds within [low, high], such as 0.2 or .333; nothing else.
bool decimal_seconds(const std::string& text, double low, double high, double* value)
{
    // One to four integer digits with an optional fraction of up to six digits, or a fraction
    // alone. "0.2", ".333" and "5." match; "1e-1", "-1", "12345" and "" do not.
    static const std::regex form(R"(([0-9]{1,4}(\.[0-9]{0,6})?|\.[0-9]{1,6}))");
    if (!std::regex_match(text, form))
        return false;
    *value = std::strtod(text.c_str(), nullptr);
    // Both bounds are inclusive, so 0.1 and 5 are accepted. strtod of "0.1" gives the same double
    // as the literal 0.1, so the low bound holds exactly.
    return *value >= low && *value <= high;
}

// The step added here reads opt.standard, opt.dash and segment_format_given. Those are set by the
// ladder and segment steps, which are added earlier in parse_command_line and so run first.
void add_low_latency_options(OptionGroup group, CliOptions& opt)
{
    group.flag("--low-latency", opt.low_latency,
               "Low-Latency HLS for a live job (--standard with --realtime or --live): each segment is also written as "
               "partial segments of --part-duration, NAME-<n>.<k>.m4s, listed with EXT-X-PART as they are "
               "written, with EXT-X-PRELOAD-HINT for the next, EXT-X-SERVER-CONTROL (CAN-BLOCK-RELOAD, "
               "PART-HOLD-BACK of 3 part targets, HOLD-BACK of 3 and CAN-SKIP-UNTIL of 6 target durations) "
               "and EXT-X-PROGRAM-DATE-TIME. Parts stay listed for 3 target durations and on disk 3 more. "
               "Needs fragmented MP4: it implies --segment-format fmp4, and ts is refused (a browser player "
               "would transmux every part into MP4 again; MP4 parts go to it as they are). The --duration "
               "default becomes 2. With --serve the server answers blocking playlist reloads (_HLS_msn, "
               "_HLS_part), delta updates (_HLS_skip) and preload hints. With --publish the origin gets "
               "each part, then the playlist that lists it (a few PUTs a second), and DELETEs of parts that "
               "left; an origin or CDN cannot hold requests unless it serves _HLS_ queries itself: it must "
               "pass them through, key its cache on them and hold each until the part exists, or players "
               "fall back to polling (see README). With --ladder every variant has its parts, cut at the "
               "same times, and each playlist reports the others (EXT-X-RENDITION-REPORT). With --all-audio "
               "the audio renditions are fMP4 with parts of their own; WebVTT subtitle segments stay whole "
               "(a cue may span any part) and are reported by their last segment. Not with --single-file, "
               "--encrypt or --dash yet.");
    // Read as text, taken as seconds once checked.
    auto part_text = std::make_shared<std::string>();
    // The text is kept in a shared string rather than a local, because it is read later by the
    // after_parse step. That step's lambda holds a copy of the pointer, which keeps the string
    // alive.
    const CLI::Option* part = group.text(
        "--part-duration", "SECONDS", *part_text,
        "with --low-latency: part target, 0.1-5 and below --duration (default 0.333: three parts a second "
        "keep PART-HOLD-BACK at 1 s, so players stay within about 1.5 s of the live edge, while a 30 fps "
        "part still holds 10 frames; 0.2 cuts latency further at more requests, 1 is what Apple recommends "
        "where latency matters less)",
        [](const std::string& name, const std::string& value) {
            // Only the check matters here; the seconds are parsed again in the step below, once
            // the whole line is read.
            double seconds = 0;
            if (!decimal_seconds(value, 0.1, 5, &seconds))
                throw UsageError(name + " must be a number of seconds from 0.1 to 5, not '" + value + "'");
        });
    // Captures the option pointer and the shared text, so the step can tell whether
    // --part-duration was given and read its value.
    group.after_parse([&opt, part, part_text] {
        if (part->count())
            opt.part_duration = std::strtod(part_text->c_str(), nullptr);
        if (!opt.low_latency) {
            if (part->count())
                throw UsageError("--part-duration goes with --low-latency");
            return;
        }
        // --ladder has set opt.standard by now, so --ladder --low-latency passes this check.
        if (!opt.standard)
            throw UsageError("--low-latency needs --standard");
        if (!opt.realtime && !opt.live)
            throw UsageError("--low-latency needs a live job (--realtime or --live)");
        if (opt.single_file)
            throw UsageError("--low-latency does not go with --single-file: parts are files of their own");
        if (opt.encrypt)
            throw UsageError("--low-latency does not go with --encrypt yet");
        if (opt.dash)
            throw UsageError("--low-latency does not go with --dash yet");
        // Only a given --segment-format ts is refused. A default ts is switched to fmp4 without a
        // message on the next line.
        if (opt.segment_format_given && opt.segment_format != "fmp4")
            throw UsageError("--low-latency needs --segment-format fmp4: parts are MP4 fragments");
        opt.segment_format = "fmp4";
        // Applies only when --duration was not given. With --ladder and without --duration, the
        // ladder step set 6 before this, and it becomes 2 here, since duration_given is still
        // false.
        if (!opt.duration_given)
            opt.duration = 2;
        // Compared after the default is settled: with no --duration, --part-duration 2 is refused
        // because 2 is not below 2.
        if (opt.part_duration >= opt.duration)
            throw UsageError("--part-duration must be below --duration");
    });
}

void add_ladder_options(OptionGroup group, CliOptions& opt)
{
    group.text("--ladder", "RUNGS", opt.ladder,
               "transcode into a ladder of H.264 variants, one folder each under OUTPUT_DIR, with a "
               "multivariant playlist at the top (implies --standard). RUNGS is 'auto' (Apple's recommended "
               "sizes and rates at and below the input's height, with one variant of at most 192 kbit/s) or "
               "HEIGHTp:RATE,... such as 1080p:6000k,720p:3000k,360p:730k; rungs above the input's height "
               "are skipped",
               [](const std::string& name, const std::string& value) {
                   // Parsed only to refuse a bad value while reading it, with the parser's own
                   // message. The result is thrown away; opt.ladder keeps the text.
                   transcode::LadderRequest request;
                   std::string error;
                   if (!transcode::parse_ladder(value, &request, &error))
                       throw UsageError(name + ": " + error);
               });
    const CLI::Option* preset = group.text("--preset", "P", opt.preset,
               "x264 preset for --ladder, ultrafast to placebo (default veryfast: every variant is encoded "
               "at once, so speed counts; veryfast keeps most of medium's quality at a third of its time)",
               [](const std::string& name, const std::string& value) {
                   // The value must equal one of the names x264_presets gives, case included.
                   const auto& presets = transcode::x264_presets();
                   if (std::find(presets.begin(), presets.end(), value) == presets.end())
                       throw UsageError(name + " must be an x264 preset (ultrafast ... placebo), not '" + value +
                                        "'");
               });
    // Runs before the segment, low-latency and track steps. Setting opt.standard here is what lets
    // those steps accept --ladder without --standard.
    group.after_parse([&opt, preset] {
        if (!opt.ladder && preset->count())
            throw UsageError("--preset goes with --ladder");
        if (opt.ladder)
            opt.standard = true;
        // Apple's authoring rules ask for 6 s segments.
        if (opt.ladder && !opt.duration_given)
            opt.duration = 6;
    });
}

// The only step here fills in opt.server when --server was not given.
void add_playlist_options(OptionGroup group, CliOptions& opt)
{
    group.text("--server", "ADDR", opt.server,
               "server address in the playlist: a host name, an IPv4 or an IPv6 address (default: this "
               "machine's IPv4 address)",
               check_host);
    group.number("--port", "N", opt.port, 0, 65535, "server port, 0-65535 (default 80)");
    group.text("--index-name", "NAME", opt.index_name,
               "playlist NAME.m3u8, segments NAME.ts-1.ts, ... (default video_list)",
               [](const std::string& name, const std::string& value) {
                   // An empty name or one with '/' is refused, so the playlist and segments stay
                   // directly in OUTPUT_DIR.
                   if (value.empty() || value.find('/') != std::string::npos)
                       throw UsageError(name + " must be a non-empty file name without '/'");
               });
    group.text("--base-url", "URL", opt.base_url,
               "text written before each segment name instead of http://ADDR:PORT/DIR/; \"\" writes bare "
               "names (relative URLs)");
    group.number("--max-segments", "N", opt.max_segments, 0, 100000,
                 "segments kept in the playlist and on disk, 0-100000; 0 keeps every segment (default 50)");
    // Runs after the whole line is read, so a given --server always takes precedence over the
    // default.
    group.after_parse([&opt] {
        if (!opt.server.empty())
            return;
        // The machine's IPv4 address when one is found, otherwise the loopback address.
        opt.server = local_ipv4_address();
        if (opt.server.empty())
            opt.server = "127.0.0.1";
    });
}

void add_track_options(OptionGroup group, CliOptions& opt)
{
    group.flag("--encrypt", opt.encrypt,
               "encrypt every segment whole with AES-128 (METHOD=AES-128, CBC, PKCS#7), each with its own "
               "IV on its #EXT-X-KEY line (with fmp4 the init segment stays in the clear). The key is 16 "
               "random bytes from the system, written to NAME-1.key in OUTPUT_DIR (mode 0600) and never "
               "printed. Needs --standard; not with --single-file. Such a job writes no I-frame playlist: a "
               "byte range in the middle of an AES-128 segment cannot be decrypted on its own.");
    group.text("--key-file", "FILE", opt.key_file,
               "the key to use instead of a random one: 16 raw bytes, or 32 hexadecimal digits and at most "
               "a line end; it is copied to NAME-1.key");
    group.text("--key-url", "URL", opt.key_url,
               "URI of the key in the playlist, for keys served from elsewhere than the segments (an HTTPS "
               "server that checks who asks). Ending in '/', each key file's name is added to it; otherwise "
               "it is the URI of the job's one key. Default: the key file's name, relative to the playlist. "
               "With it the key files stay in OUTPUT_DIR (mode 0600) for you to put there, and --publish "
               "never sends them; the job says where they are.",
               [](const std::string& name, const std::string& value) {
                   // key_url_problem returns "" for an acceptable URL; any other text becomes the
                   // message.
                   if (const std::string problem = key_url_problem(value); !problem.empty())
                       throw UsageError(name + ": " + problem);
               });
    group.number("--key-rotation", "N", opt.key_rotation, 1, 100000,
                 "a new key every N segments, listed where it starts; keys leave with the last segment that "
                 "used them");
    group.flag("--all-audio", opt.all_audio,
               "keep every audio stream as an audio rendition of its own (#EXT-X-MEDIA:TYPE=AUDIO, in the "
               "multivariant playlist master.m3u8); the video variant then carries no audio. Needs "
               "--standard. With --ladder the audio is copied beside the rungs, which name it (not with "
               "--live). In standards mode, text subtitles (mov_text, SubRip, ASS/SSA, WebVTT) always "
               "become WebVTT renditions.");
    // Runs after the ladder step, so --ladder has already made opt.standard true. The --encrypt
    // with --ladder refusal below must therefore be checked on its own.
    group.after_parse([&opt] {
        // The ladder's job would write every variant in the clear, and still report success.
        if (opt.ladder && opt.encrypt)
            throw UsageError("--encrypt does not go with --ladder yet");
        if (opt.ladder && opt.all_audio && opt.live)
            throw UsageError("--all-audio does not go with --live --ladder yet");
        // The message names --encrypt when it was given, even when --all-audio was also given.
        if ((opt.encrypt || opt.all_audio) && !opt.standard)
            throw UsageError(std::string(opt.encrypt ? "--encrypt" : "--all-audio") + " needs --standard");
        // The --key-rotation range starts at 1, so a value of 0 means it was not given. The other
        // two count as given whenever their optional holds a value, even an empty one.
        for (const auto& [given, name] : {std::pair<bool, const char*>{bool(opt.key_file), "--key-file"},
                                          {bool(opt.key_url), "--key-url"},
                                          {opt.key_rotation != 0, "--key-rotation"}})
            if (given && !opt.encrypt)
                throw UsageError(std::string(name) + " goes with --encrypt");
        // With rotation there are several key files, so the URL must be a prefix ending in '/' to
        // which each file's name is added.
        if (opt.key_url && opt.key_rotation && opt.key_url->back() != '/')
            throw UsageError("--key-url names a single key; with --key-rotation end it with '/', so that each "
                             "key file's name is added to it");
        // The key file is read and checked now, so a missing or malformed file is a usage error
        // with exit status 2, not a failure partway through a job.
        if (opt.key_file) {
            Aes128Block key;
            std::string error;
            if (!read_key_file(*opt.key_file, key, error))
                throw UsageError(error);
            // The key is kept in opt.key for the job; the file is not read again.
            opt.key = key;
        }
    });
}

// The step here checks opt.input, which parse_command_line sets from the positionals before any
// step runs.
void add_live_options(OptionGroup group, CliOptions& opt)
{
    group.flag("--live", opt.live,
               "INPUT is a live stream, never a file: srt://HOST:PORT?mode=listener (an encoder calls in; "
               "mode=caller pulls), rtmp://HOST:PORT/APP/KEY (listens for one publisher; another APP or KEY "
               "is refused), udp://HOST:PORT or rtp://HOST:PORT carrying MPEG-TS. When the publisher leaves "
               "the playlist stays open and the job waits for it; its return goes on after an "
               "EXT-X-DISCONTINUITY. Timestamps are mended (wraps, resets, gaps). Passphrases, stream ids "
               "and keys are never printed. With --ladder every rung is encoded from the publishers; encoders "
               "that fall behind are reported, and past two segments of backlog whole GOPs are left out.");
    CLI::Option* secret = group.text(
        "--live-secret-file", "FILE", opt.live_secret_file,
        "secrets of the live input, one NAME=VALUE a line: passphrase= and streamid= (SRT), key= (the "
        "RTMP key, when the URL ends at /APP); read once, never printed. Keeps them off the command "
        "line, which every local user can read.");
    // From 1 second to 604800 (seven days).
    CLI::Option* timeout = group.number("--live-timeout", "SECONDS", opt.live_settings.timeout, 1, 604800,
                                        "with --live: end the channel (with the end tag) after this long without a "
                                        "publisher (default: wait for ever)");
    group.after_parse([&opt, secret, timeout] {
        // Without --live, both live options must be absent; the option pointers captured above are
        // used to tell.
        if (!opt.live) {
            if (secret->count() || timeout->count())
                throw UsageError("--live-secret-file and --live-timeout go with --live");
            return;
        }
        // In the --serve DIR form, INPUT stays empty, so --live with a single folder is refused
        // here.
        if (opt.input.empty())
            throw UsageError("--live needs INPUT (a live URL) and OUTPUT_DIR");
        // The message quotes the URL through shown_live_url, not the raw input.
        if (const std::string why = check_live_url(opt.input); !why.empty())
            throw UsageError("--live: " + why + ", not '" + shown_live_url(opt.input) + "'");
        if (opt.realtime)
            throw UsageError("--realtime paces a file; a live input comes at its own pace");
        if (opt.single_file)
            throw UsageError("--single-file does not go with --live: the file would grow for ever");
        // dash.js can stall at the end of the first Period of a live ladder after a reconnect.
        if (opt.ladder && opt.dash)
            throw UsageError("--dash does not go with --live --ladder yet");
        // The URL is copied before the secret file is read, so the file's values are added to the
        // same live_settings.
        opt.live_settings.url = opt.input;
        if (opt.live_secret_file)
            if (const std::string why = read_live_secret_file(*opt.live_secret_file, opt.live_settings);
                !why.empty())
                throw UsageError("--live-secret-file: " + why);
        const std::string& passphrase = opt.live_settings.passphrase;
        // Checked after the secret file is read, whatever put the passphrase there. 10 and 79
        // characters are both accepted.
        if (!passphrase.empty() && (passphrase.size() < 10 || passphrase.size() > 79))
            throw UsageError("--live-secret-file: an SRT passphrase has 10 to 79 characters");
    });
}

void add_serving_options(OptionGroup group, CliOptions& opt)
{
    group.flag("--serve", opt.serve,
               "serve OUTPUT_DIR (only its playlists and the segments, keys and subtitles they name; keys "
               "never under --key-url) over HTTP at /DIR/ on "
               "--port while cutting, so the playlist's URLs resolve, with a player page at /; keeps serving "
               "after the job until Ctrl-C or SIGTERM. With DIR alone, serves an existing output folder at "
               "/<its last component>/.");
    group.text("--listen", "ADDR", opt.listen,
               "address the server binds to (default: the --server address when it belongs to this "
               "machine, otherwise all interfaces)",
               check_host);
    group.text("--tls-cert", "FILE", opt.tls_cert,
               "serve HTTPS instead of HTTP, HTTP/2 and HTTP/1.1 (chosen by ALPN), with this certificate chain "
               "(PEM); needs --tls-key. The playlist's URLs then start with https://ADDR:PORT/DIR/");
    group.text("--tls-key", "FILE", opt.tls_key, "the private key of --tls-cert (PEM, unencrypted)");
    // Each serving option is refused without --serve. The two TLS files must be given together, or
    // not at all.
    group.after_parse([&opt] {
        if (opt.listen && !opt.serve)
            throw UsageError("--listen goes with --serve");
        if ((opt.tls_cert || opt.tls_key) && !opt.serve)
            throw UsageError("--tls-cert and --tls-key go with --serve");
        // The two must match: both present, or both absent.
        if (opt.tls_cert.has_value() != opt.tls_key.has_value())
            throw UsageError("--tls-cert and --tls-key go together");
    });
}

// "NAME: VALUE", a header line as HTTP has it.
bool header_line(const std::string& line)
{
    // A name of one or more HTTP token characters, a colon, then any value, which may be empty.
    // "X-Key: abc" and "X-Key:" match; " X-Key: abc" and "X-Key abc" do not.
    static const std::regex form(R"([!#$%&'*+.^_`|~0-9A-Za-z-]+:.*)");
    return std::regex_match(line, form);
}

// The header lines of --publish-header-file: blank lines and lines starting with '#' are
// left out, a line may end in CR LF. Messages name the file and the line, never a value.
std::vector<std::string> read_header_file(const std::string& path)
{
    // Every message is built from this prefix and at most a line number, so no header value ever
    // appears in one.
    const std::string quoted = "--publish-header-file '" + path + "'";
    // Opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw UsageError("could not read " + quoted + ": " + std::strerror(errno));
    struct stat st {};
    std::string text;
    // 64 KiB, as the message below says.
    constexpr off_t kLongest = 64 * 1024;
    // Reading only if fstat succeeds and the path is a regular file; other kinds are refused after
    // the descriptor is closed.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // A file larger than the limit is not read at all; it is refused by size below.
    if (regular && st.st_size <= kLongest) {
        char buffer[4096];
        ssize_t got;
        // Reads go on while data comes or a read is interrupted by a signal (EINTR). The loop
        // stops at end of file (0) or at any other error.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                text.append(buffer, size_t(got));
        if (got < 0) {
            // errno is saved before close(), which could change it.
            const int error = errno;
            ::close(fd);
            throw UsageError("could not read " + quoted + ": " + std::strerror(error));
        }
    }
    ::close(fd);
    if (!regular)
        throw UsageError(quoted + " is not a regular file");
    // Both sizes are checked: the one fstat reported and the amount actually read. A file that
    // grew past 64 KiB after fstat is still refused.
    if (st.st_size > kLongest || text.size() > size_t(kLongest))
        throw UsageError(quoted + " is longer than 64 KiB");
    std::vector<std::string> headers;
    std::istringstream lines(text);
    std::string line;
    // Every line is counted, including blank and comment lines, so a message names the line as it
    // stands in the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // A CR before the LF is dropped, so files with CR LF line ends read like LF ones.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line of only spaces and tabs is skipped. Only a '#' in the first column makes a
        // comment: "  # note" is neither blank nor a header, and is refused below.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
            continue;
        const std::string where = quoted + ", line " + std::to_string(number);
        if (has_control_character(line))
            throw UsageError(where + " must not contain control characters");
        if (!header_line(line))
            throw UsageError(where + " must be 'NAME: VALUE'");
        // Kept exactly as written, without trimming, in file order.
        headers.push_back(line);
    }
    return headers;
}

// The --publish check below calls network::module(). Giving --publish therefore loads the network
// module while the command line is read, and a module that cannot be loaded ends the program
// there.
void add_publishing_options(OptionGroup group, CliOptions& opt)
{
    group.text("--publish", "URL", opt.publish,
               "also send every file the job writes to an HTTP origin with PUT, to URL (http:// or "
               "https://) plus the file's name, and DELETE the segments that leave the window after a "
               "grace of one target duration plus the playlist's duration. Each new segment goes first, then "
               "the playlist that lists it; a playlist goes once every file it lists is there. A live job "
               "(--realtime) whose uplink is slower than the stream says so and skips segments to stay at "
               "the live edge. Keys go with 'Cache-Control: no-store' (with --key-url they are never sent). "
               "A user name and password for the URL's host come from the URL, else from the netrc file: "
               "$NETRC when set, else ~/.netrc (a missing file is no error).",
               [](const std::string& name, const std::string& value) {
                   // The URL may hold a password: the message does not repeat it.
                   if (const std::string problem = network::module().check_origin_url(value); !problem.empty())
                       throw UsageError(name + " URL " + problem);
               });
    // Each occurrence adds one header, in the order given; the value is checked by header_line.
    CLI::Option* header = group.texts(
        "--publish-header", "'NAME: VALUE'", opt.publish_headers,
        "header sent with every request to the origin, e.g. for authorisation; repeatable. Its value is "
        "never printed.",
        [](const std::string& name, const std::string& value) {
            if (!header_line(value))
                throw UsageError(name + " must be 'NAME: VALUE'");
        });
    CLI::Option* header_file = group.text(
        "--publish-header-file", "FILE", opt.publish_header_file,
        "headers sent with every request to the origin, one 'NAME: VALUE' a line (blank lines and lines "
        "starting with # are left out), read once when the job starts: for secrets that must not show on "
        "the command line, which every local user can read. Values are never printed.");
    CLI::Option* no_delete = group.flag("--publish-no-delete", opt.publish_no_delete,
                                        "never DELETE on the origin (for origins without DELETE)");
    CLI::Option* timeout = group.number("--publish-timeout", "SECONDS", opt.publish_timeout, 1, 600,
                                        "connect timeout, and the longest a request may stall, 1-600 (default 10); "
                                        "a failed request is tried again after at most as long");
    // The captured pointers tell which publishing options were given, so any of them without
    // --publish is refused.
    group.after_parse([&opt, header, header_file, no_delete, timeout] {
        if (!opt.publish && (header->count() || header_file->count() || no_delete->count() || timeout->count()))
            throw UsageError("--publish-header, --publish-header-file, --publish-no-delete and --publish-timeout "
                             "go with --publish");
        // The --serve DIR form leaves INPUT empty, so --publish is refused in that form.
        if (opt.publish && opt.input.empty())
            throw UsageError("--publish needs INPUT and OUTPUT_DIR");
        if (opt.publish_header_file) {
            // The file's headers come first, then those from --publish-header, each group in its
            // own order.
            std::vector<std::string> headers = read_header_file(*opt.publish_header_file);
            headers.insert(headers.end(), opt.publish_headers.begin(), opt.publish_headers.end());
            opt.publish_headers = std::move(headers);
        }
    });
}

// CLI11 reads "--name=" as "--name" followed by the next argument, and "--flag=no" as a
// setting of the flag. Here "--name=VALUE" is exactly "--name VALUE", an option's value may
// be empty, and a flag takes no value. Returns the arguments in CLI11's (reversed) order.
std::vector<std::string> arguments_for_parser(const CLI::App& app, int argc, const char* const* argv)
{
    // Built in command-line order, then reversed before it is returned.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // "--" and every word after it are passed on unchanged, so nothing after the mark is taken
        // as an option or split at '='.
        if (word == "--") {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        // Only long names are split at '='. A short name such as "-v=1" is looked up as a whole,
        // so it is not found and is reported as an unknown option.
        const bool long_name = word.compare(0, 2, "--") == 0;
        const size_t eq = long_name ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, eq);
        // A lone "-" is never looked up, so it stays an argument.
        const CLI::Option* option =
            word.size() > 1 && word[0] == '-' ? app.get_option_no_throw(name) : nullptr;
        if (!option || option->get_positional()) {
            // Such words reach CLI11 unchanged. With allow_extras they end up in app.remaining(),
            // where parse_command_line names unknown options.
            words.push_back(word); // unknown options are named after parsing
            continue;
        }
        // A flag takes no value, so "--serve=yes" is refused here rather than read by CLI11 as a
        // setting.
        if (option->get_items_expected_max() == 0) {
            if (eq != std::string::npos)
                throw UsageError("option " + name + " takes no value");
            words.push_back(word);
            continue;
        }
        // The name and its value become two words, so CLI11 sees the value as it was given.
        // "--port=8080" becomes "--port", "8080", and "--base-url=" becomes "--base-url", "" with
        // the empty value kept.
        words.push_back(name);
        if (eq != std::string::npos)
            words.push_back(word.substr(eq + 1));
        else if (i + 1 < argc)
            words.push_back(argv[++i]);
        else
            throw UsageError("option " + name + " needs a value");
    }
    // CLI11's parse of a vector takes the arguments in reversed order, last first.
    std::reverse(words.begin(), words.end());
    return words;
}

} // namespace

// ------------------------------------------------------------------ OptionGroup

namespace {

// Each value of a text option: no control characters, then `valid`.
std::function<void(const std::string&)> checked_text(const std::string& name, OptionGroup::TextCheck valid)
{
    // Control characters are refused first, so a `valid` check never sees them. The name is copied
    // into the lambda because the option outlives the caller's string.
    return [name, valid = std::move(valid)](const std::string& text) {
        if (has_control_character(text))
            throw UsageError(name + " must not contain control characters");
        if (valid)
            valid(name, text);
    };
}

} // namespace

// Holds references only: the app and the shared step list must outlive every use of the group. The
// options and steps a group adds stay in those after the group itself is gone.
OptionGroup::OptionGroup(CLI::App& app, std::string heading, std::vector<std::function<void()>>& after_parse)
    : app_(app), heading_(std::move(heading)), after_parse_(after_parse)
{
}

CLI::Option* OptionGroup::number(const std::string& name, const std::string& value_name, uint32_t& into,
                                 uint32_t low, uint32_t high, const std::string& help)
{
    // The store runs after the each() check below, so strtoul only ever sees digits that fit the
    // range, and the cast to uint32_t loses nothing.
    CLI::Option* option = app_.add_option_function<std::string>(
        name, [&into](const std::string& text) { into = uint32_t(std::strtoul(text.c_str(), nullptr, 10)); }, help);
    // Each given value is checked as it is read. The UsageError leaves app.parse and is printed by
    // parse_command_line with exit status 2.
    option->each([name, low, high](const std::string& text) {
        if (!whole_number(text, low, high))
            throw UsageError(name + " must be a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not '" + text + "'");
    });
    // TakeLast: "--port 1 --port 2" stores 2. Every given value is still checked, so a bad earlier
    // one is refused even when a later one is good.
    return option->type_name(value_name)->group(heading_)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* OptionGroup::add_text(const std::string& name, const std::string& value_name, const std::string& help,
                                   TextCheck valid, std::function<void(const std::string&)> store)
{
    // The `store` callback writes the value into the caller's field; CLI11 calls it once the value
    // has been checked.
    CLI::Option* option = app_.add_option_function<std::string>(name, std::move(store), help);
    option->each(checked_text(name, std::move(valid)));
    return option->type_name(value_name)->group(heading_)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* OptionGroup::text(const std::string& name, const std::string& value_name, std::string& into,
                               const std::string& help, TextCheck valid)
{
    // An empty value is stored like any other, so --base-url "" gives an empty string rather than
    // the default.
    return add_text(name, value_name, help, std::move(valid), [&into](const std::string& text) { into = text; });
}

CLI::Option* OptionGroup::text(const std::string& name, const std::string& value_name,
                               std::optional<std::string>& into, const std::string& help, TextCheck valid)
{
    // Any given value, even an empty one, makes the optional hold a value, which the after_parse
    // steps read as "given".
    return add_text(name, value_name, help, std::move(valid), [&into](const std::string& text) { into = text; });
}

CLI::Option* OptionGroup::texts(const std::string& name, const std::string& value_name,
                                std::vector<std::string>& into, const std::string& help, TextCheck valid)
{
    // The whole list of values is assigned at once, replacing the field's previous contents.
    CLI::Option* option = app_.add_option_function<std::vector<std::string>>(
        name, [&into](const std::vector<std::string>& texts) { into = texts; }, help);
    option->each(checked_text(name, std::move(valid)));
    // One value per occurrence; the words after it are not more values.
    return option->type_name(value_name)->group(heading_)->allow_extra_args(false)->expected(1)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* OptionGroup::flag(const std::string& name, bool& into, const std::string& help)
{
    // Repeating a flag keeps the last occurrence (TakeLast). A value attached with '=' never
    // reaches here, because arguments_for_parser refuses it.
    return app_.add_flag(name, into, help)->group(heading_)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void OptionGroup::after_parse(std::function<void()> step)
{
    // Steps run in the order they are added, which follows the order of the add_..._options calls
    // in parse_command_line.
    after_parse_.push_back(std::move(step));
}

// ------------------------------------------------------------------ the command line

std::optional<int> parse_command_line(int argc, const char* const* argv, CliOptions& opt)
{
    // The app lives only for this call. The options it fills are the caller's `opt` fields, which
    // the stored steps also capture by reference.
    CLI::App app(kDescription, "velomar-cli");
    app.formatter(std::make_shared<HelpLayout>());
    app.footer(kFooter);
    // Unknown options and surplus arguments are left over rather than refused, to be named
    // in velomar-cli's own words below.
    app.allow_extras();
    // Without arguments, set_help_flag removes CLI11's own help flag.
    app.set_help_flag(); // replaced below, to act where it stands and be listed last

    // Declared before every option group, so that their unnamed group does not end the list.
    std::string first, second;
    // The empty group keeps INPUT and OUTPUT_DIR out of the group listings in --help. The pointers
    // tell which positionals were given.
    CLI::Option* first_given = app.add_option("INPUT", first)->group("");
    CLI::Option* second_given = app.add_option("OUTPUT_DIR", second)->group("");

    std::vector<std::function<void()>> after_parse;
    // Every group shares the one after_parse list, so all steps run in a single pass after
    // parsing.
    auto group = [&](const char* heading) { return OptionGroup(app, heading, after_parse); };
    // This order sets more than the order of --help; it is the order of the steps. Cutting records
    // duration_given, then --ladder sets standard and duration 6, then segments records
    // segment_format_given, then low latency may switch to fmp4 and duration 2. Moving a call can
    // change these results.
    add_cutting_options(group("Cutting"), opt);
    add_ladder_options(group("Ladder"), opt);
    add_segment_options(group("Segments (standards mode)"), opt);
    add_low_latency_options(group("Low latency"), opt);
    add_playlist_options(group("Playlist"), opt);
    add_track_options(group("Encryption and tracks"), opt);
    add_live_options(group("Live input"), opt);
    add_serving_options(group("Serving"), opt);
    add_publishing_options(group("Publishing"), opt);

    // trigger_on_parse runs the callback as soon as -h or --help is read. The thrown CallForHelp
    // ends parsing at once, so nothing after it on the line is checked.
    app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); }, "show this help")
        ->group("General")
        ->trigger_on_parse();
    app.add_flag("-v,--verbose", opt.verbose,
                 "also show the media library's description of each input and output and its warnings")
        ->group("General")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Like --help, it ends parsing where it stands, through CallForVersion.
    app.add_flag_callback("--version", [] { throw CLI::CallForVersion(); }, "show the version")
        ->group("General")
        ->trigger_on_parse();

    try {
        // Any UsageError from a value check or from arguments_for_parser leaves here for the last
        // catch below.
        app.parse(arguments_for_parser(app, argc, argv));
        // Left over: unknown options, CLI11's mark for "--", and arguments past OUTPUT_DIR.
        std::vector<std::string> left_over;
        bool after_mark = false;
        // Before the mark, a word starting with '-' is an unknown option; after it, every word
        // counts as an argument. Those are refused later as unexpected.
        for (const std::string& word : app.remaining()) {
            if (!after_mark && word == "--")
                after_mark = true;
            else if (!after_mark && word.size() > 1 && word[0] == '-')
                throw UsageError("unknown option " + word.substr(0, word.find('=')));
            else
                left_over.push_back(word);
        }

        // --serve with a single positional serves an existing folder: "velomar-cli --serve out"
        // gives output_dir "out" and an empty input.
        const bool serve_only = opt.serve && first_given->count() && !second_given->count();
        // Both positionals are needed, except in the --serve DIR form.
        if (!second_given->count() && !serve_only)
            throw UsageError(first_given->count() ? "missing OUTPUT_DIR" : "missing INPUT and OUTPUT_DIR");
        if (!left_over.empty())
            throw UsageError("unexpected argument '" + left_over.front() + "'");
        if (serve_only) {
            opt.output_dir = first;
        } else {
            opt.input = first;
            opt.output_dir = second;
            // An explicitly empty INPUT ("") is refused; in the --serve DIR form INPUT is left
            // empty on purpose.
            if (opt.input.empty())
                throw UsageError("INPUT is empty");
        }
        if (opt.output_dir.empty())
            throw UsageError(serve_only ? "DIR is empty" : "OUTPUT_DIR is empty");
        if (has_control_character(opt.output_dir))
            throw UsageError("OUTPUT_DIR must not contain control characters");
        // Runs only after the positionals are stored, because the live and publishing steps read
        // opt.input. It runs in the order the groups were added.
        for (const auto& step : after_parse)
            step();
    } catch (const CLI::CallForHelp&) {
        // Help goes to standard output and counts as success, not as a usage error.
        std::printf("%s", app.help().c_str());
        return EXIT_DONE;
    } catch (const CLI::CallForVersion&) {
        std::printf("velomar-cli %s\n", kVersion);
        return EXIT_DONE;
    } catch (const std::exception& e) { // UsageError, or what CLI11 itself refuses
        std::fprintf(stderr, "velomar-cli: %s\n%sRun 'velomar-cli --help' for the options.\n", e.what(), kUsage);
        return EXIT_USAGE;
    }
    // No value means the command line was accepted and the job goes on; a value is the exit status
    // to end with.
    return std::nullopt;
}
