/*
 * Takes a live stream from SRT, RTMP, UDP or RTP through libavformat, one publisher at a time, and
 * hands its packets on as packets of a fixed pair of channel streams. open() waits in connect()
 * until a publisher is accepted. connect() loops through opening, probing and map_streams(), and
 * open() then builds the channel's stream table from the accepted publisher. read() pulls packets,
 * filters them and rescales them into the channel's time bases; on a read error it calls leave(),
 * after which reconnect() runs connect() again. While any LiveInput exists, a process-wide log
 * callback masks the known secrets and flags RTMP application or key mismatches, and the interrupt
 * callback ties blocking library calls to the stop request, the channel timeout and the stall
 * limit.
 */
#include "live_input.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "input.h"
#include "text.h"
#include "url.h"

// Limits on what a publisher (or anyone who reaches the port) can make the job do:
//  - probing reads at most 2 MiB and 5 s of the stream: a peer cannot make the job
//    buffer more, or hold it longer, before its first segment;
//  - at most 16 streams are created per connection: a stream of 50 programs or a flood
//    of stream ids cannot grow the job's tables (one video and one audio are carried);
//  - a packet over 16 MiB is dropped: no real frame is that big, a forged PES length is;
//  - a read that gets nothing for 5 s ends the connection (rw_timeout): a stalled or
//    half-open peer cannot hold the job, and the next publisher can come in;
//  - UDP keeps a bounded receive queue and drops what overflows it rather than failing;
//  - one publisher at a time; a peer that sends garbage is dropped and the job listens
//    again after a short pause, so a thousand attempts cost a thousand short opens,
//    never memory or a stuck channel;
//  - the interrupt callback answers a stop request and the channel timeout at once,
//    also while the library waits for a caller.
namespace {

// 2 << 20 is 2 MiB, set as each connection context's probesize by apply_live_limits().
constexpr int64_t kProbeBytes = 2 << 20;
// AV_TIME_BASE counts microseconds, so this is 5 s of analysis.
constexpr int64_t kAnalyzeMicroseconds = 5 * AV_TIME_BASE;
constexpr int kMaxStreams = 16;
constexpr int kMaxPacketBytes = 16 << 20;
// Given to the library as an option string in microseconds; it matches kStallNs, so the library's
// own timeout and interrupted()'s stall check both end a connection after 5 s.
constexpr const char* kStallMicroseconds = "5000000";
constexpr int64_t kStallNs = 5'000'000'000;
// 200 ms between attempts; pause() sleeps it in 20 ms naps so that an interruption cuts it short.
constexpr int64_t kRetryPauseNs = 200'000'000;

// A monotonic clock, so wall-clock changes do not move waits, stalls or the channel timeout.
int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class Protocol { None, Srt, Rtmp, Udp, Rtp };

Protocol protocol_of(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return Protocol::None;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "srt")
        return Protocol::Srt;
    if (scheme == "rtmp")
        return Protocol::Rtmp;
    if (scheme == "udp")
        return Protocol::Udp;
    if (scheme == "rtp")
        return Protocol::Rtp;
    return Protocol::None;
}

// The parts of "scheme://authority/path?query".
struct UrlParts {
    std::string authority, path, query;
};

UrlParts split_url(const std::string& url)
{
    UrlParts p;
    const size_t start = url.find("://");
    if (start == std::string::npos)
        return p;
    const std::string rest = url.substr(start + 3);
    const size_t q = rest.find('?');
    const std::string before = rest.substr(0, q);
    if (q != std::string::npos)
        p.query = rest.substr(q + 1);
    const size_t slash = before.find('/');
    p.authority = before.substr(0, slash);
    if (slash != std::string::npos)
        p.path = before.substr(slash);
    return p;
}

// Returns the value of the first pair whose name matches exactly: for "a=1&ab=2", name "ab" gives
// "2", because eq must equal the name's length. A pair without '=' never matches, and an absent
// name gives "".
std::string query_value(const std::string& query, const std::string& name)
{
    size_t at = 0;
    while (at <= query.size()) {
        const size_t amp = query.find('&', at);
        const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return {};
}

// The RTMP path after the application: the stream key.
std::string rtmp_key(const std::string& path)
{
    // Skips the application segment: "/live/abc" gives "abc", "/live/a/b" gives "a/b", and "/live"
    // gives "" (no key).
    const size_t second = path.find('/', 1);
    return second == std::string::npos ? std::string() : path.substr(second + 1);
}

// Collects the secret values the URL itself carries: SRT passphrase and stream ids from the query,
// plus the key path for RTMP. Empty values are left out.
std::vector<std::string> url_secrets(const std::string& url)
{
    std::vector<std::string> secrets;
    const UrlParts p = split_url(url);
    for (const char* name : {"passphrase", "streamid", "srt_streamid"})
        if (std::string v = query_value(p.query, name); !v.empty())
            secrets.push_back(v);
    if (protocol_of(url) == Protocol::Rtmp)
        if (std::string key = rtmp_key(p.path); !key.empty())
            secrets.push_back(key);
    return secrets;
}

// Replaces every occurrence of each secret with "****", secret by secret in list order. The search
// resumes 4 characters after a replacement, past the mask just written. Empty secrets are skipped,
// because an empty find matches at every position.
std::string masked(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    }
    return text;
}

// --- The library's log while a live input exists: secrets masked in every line, and
// the RTMP listener's complaints about a publisher's application or key noticed.

std::mutex log_mutex;
// Union of the secrets of all existing LiveInput objects. It is guarded by log_mutex together with
// live_inputs and cleared when the last input goes.
std::vector<std::string> log_secrets;
// Number of existing LiveInput objects: the masking callback is installed at the first and removed
// at the last.
int live_inputs = 0;
// Set by the log callback on whatever thread logs. connect() clears it before each open and reads
// it after the open and after probing.
std::atomic<bool> publisher_mismatch{false};
// Probing a stream joined mid-way decodes frames without their parameter sets: the
// decoders' complaints then are no news.
std::atomic<bool> probing{false};

// The line is formatted and checked for mismatch text before the level test, so a mismatch is
// noticed even when the line itself is not printed. print_prefix is static because the formatter
// carries prefix state from one call to the next; the mutex serialises that state and log_secrets.
// Lines are cut to fit the 2048-byte buffer.
void masked_log(void* avcl, int level, const char* fmt, va_list vl)
{
    char line[2048];
    static int print_prefix = 1;
    std::lock_guard<std::mutex> lock(log_mutex);
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
    // libavformat's RTMP listener takes any application and stream key and only warns.
    if (std::strstr(line, "Unexpected stream ") || std::strstr(line, "App field don't match up"))
        publisher_mismatch = true;
    // Drops lines above the current level. While probing, it also drops everything short of fatal
    // unless the level is at least info.
    if (level > av_log_get_level() || (probing && level > AV_LOG_FATAL && av_log_get_level() < AV_LOG_INFO))
        return;
    std::fputs(masked(line, log_secrets).c_str(), stderr);
}

// Errors that no later attempt will mend: the address cannot be had.
bool fatal_open_error(int error)
{
    // connect() gives up on these at once, except EADDRINUSE after the address has been held once.
    return error == AVERROR(EADDRINUSE) || error == AVERROR(EACCES) || error == AVERROR(EADDRNOTAVAIL) ||
           error == AVERROR(EPERM) || error == AVERROR_PROTOCOL_NOT_FOUND || error == AVERROR_OPTION_NOT_FOUND ||
           error == AVERROR(ENOSYS);
}

// Installed on every connection context with the LiveInput as opaque; a nonzero return makes the
// blocked library call return.
int live_interrupt(void* opaque)
{
    return static_cast<LiveInput*>(opaque)->interrupted();
}

std::string clock_text(double seconds)
{
    // Rounds to whole seconds: 3725.6 becomes 3726, shown as "01:02:06".
    const long s = long(seconds + 0.5);
    return format_text("%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

std::string stream_text(const AVStream* st)
{
    const AVCodecParameters* par = st->codecpar;
    std::string text = avcodec_get_name(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        text += format_text(" %dx%d", par->width, par->height);
        // The average rate is preferred, with the base rate used when the average is unknown. No
        // fps is shown when neither is positive.
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            text += format_text(" %.3g fps", av_q2d(rate));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        text += format_text(" %d Hz %d ch", par->sample_rate, par->ch_layout.nb_channels);
    }
    return text;
}

} // namespace

// The checks run in order (scheme, characters, HOST:PORT, then per-protocol rules), and the first
// failure is returned.
std::string check_live_url(const std::string& url)
{
    const Protocol protocol = protocol_of(url);
    if (protocol == Protocol::None)
        return "a live input is srt://, rtmp://, udp:// or rtp://HOST:PORT";
    if (has_control_character(url) || url.find(' ') != std::string::npos)
        return "the live URL holds spaces or control characters";
    const UrlParts p = split_url(url);
    // The last colon is taken, so "[::1]:9000" still yields port 9000; a colon at position 0 means
    // no host.
    const size_t colon = p.authority.rfind(':');
    const std::string port = colon == std::string::npos ? "" : p.authority.substr(colon + 1);
    // The length and digit checks come before stoul, so stoul cannot throw or overflow here. "0"
    // and "65536" fail, and an '@' in the authority is refused.
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535 || p.authority.find('@') != std::string::npos)
        return "the live URL needs HOST:PORT (a port from 1 to 65535)";
    // The path needs a character after its first '/' that is not another '/': "/live" passes,
    // while "/" and "//x" fail.
    if (protocol == Protocol::Rtmp && (p.path.size() < 2 || p.path[1] == '/'))
        return "an RTMP URL names an application: rtmp://HOST:PORT/APP/KEY";
    if (protocol == Protocol::Srt) {
        // The mode must be spelled exactly; a missing mode fails too.
        const std::string mode = query_value(p.query, "mode");
        if (mode != "listener" && mode != "caller")
            return "an SRT URL says mode=listener (publishers call in) or mode=caller";
    }
    return {};
}

// Masks the URL's own secrets plus those in more, such as values read from a secret file.
std::string shown_live_url(const std::string& url, const std::vector<std::string>& more)
{
    std::vector<std::string> secrets = url_secrets(url);
    secrets.insert(secrets.end(), more.begin(), more.end());
    return masked(url, secrets);
}

// A later line overwrites an earlier value of the same name. The function stops at the first bad
// line without undoing values already set. Windows line ends are accepted. A line with no '=' or
// with an empty value fails, and errors name only the line number and path.
std::string read_live_secret_file(const std::string& path, LiveSettings& settings)
{
    std::ifstream in(path);
    if (!in)
        return format_text("cannot read '%s': %s", path.c_str(), std::strerror(errno));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        const std::string name = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (eq == std::string::npos || value.empty() || has_control_character(value))
            return format_text("line %d of '%s' is not NAME=VALUE", number, path.c_str());
        if (name == "passphrase")
            settings.passphrase = value;
        else if (name == "streamid")
            settings.streamid = value;
        else if (name == "key")
            settings.key = value;
        else
            return format_text("line %d of '%s': unknown name (passphrase, streamid or key)", number, path.c_str());
    }
    return {};
}

// One accepted publisher: its input context, the video and audio stream numbers chosen within it
// (-1 for none), and, for FLV H.264 going to MPEG-TS, the filter that rewrites it.
struct LiveInput::Connection {
    InputContextPtr ctx;
    int video = -1;
    int audio = -1;
    BsfContextPtr filter;
};

LiveInput::LiveInput(LiveSettings settings, std::function<bool()> stop_requested)
    : settings_(std::move(settings)), stop_requested_(std::move(stop_requested))
{
    if (protocol_of(settings_.url) == Protocol::Rtmp && !settings_.key.empty() &&
        rtmp_key(split_url(settings_.url).path).empty()) {
        const size_t q = settings_.url.find('?');
        std::string& url = settings_.url;
        url.insert(q == std::string::npos ? url.size() : q, (url[std::min(q, url.size()) - 1] == '/' ? "" : "/") +
                                                                settings_.key);
    }
    // Duplicates between the URL's secrets and the settings' secrets are harmless: masking one
    // leaves nothing for the other to find.
    secrets_ = url_secrets(settings_.url);
    for (const std::string* s : {&settings_.passphrase, &settings_.streamid, &settings_.key})
        if (!s->empty())
            secrets_.push_back(*s);
    shown_ = masked(settings_.url, secrets_);
    // Secrets are added under the mutex, so a log line on another thread is masked with the whole
    // list or before any of it.
    std::lock_guard<std::mutex> lock(log_mutex);
    log_secrets.insert(log_secrets.end(), secrets_.begin(), secrets_.end());
    if (live_inputs++ == 0)
        av_log_set_callback(masked_log);
}

// The connection is closed before the callback can be removed, so log lines written while closing
// are still masked. log_secrets is cleared only with the last input, so this input's secrets stay
// masked while others exist.
LiveInput::~LiveInput()
{
    connection_.reset();
    std::lock_guard<std::mutex> lock(log_mutex);
    if (--live_inputs == 0) {
        av_log_set_callback(av_log_default_callback);
        log_secrets.clear();
    }
}

// Runs inside library calls on the thread that made them. It checks the stop request first, then a
// stall (only while reading), then the channel timeout and idle calls (only while waiting). The
// stall limit doubles to 10 s while probing.
int LiveInput::interrupted()
{
    if (stop_requested_())
        return 1;
    const int64_t now = steady_ns();
    // Not every protocol honours rw_timeout (UDP retries for ever): a connection that
    // brings nothing for as long ends here.
    if (reading_ && now - last_packet_ns_ >= (probing ? 2 * kStallNs : kStallNs)) {
        stalled_ = true;
        return 1;
    }
    if (!waiting_)
        return 0;
    // The timeout in seconds is widened to 64 bits before scaling to ns; 0 turns it off.
    if (settings_.timeout > 0 && now - waiting_since_ns_ >= int64_t(settings_.timeout) * 1'000'000'000) {
        timed_out_ = true;
        return 1;
    }
    // idle_ runs at most every 250 ms. connect() resets last_idle_ns_ to 0, so the first call
    // comes at once.
    if (idle_ && now - last_idle_ns_ >= 250'000'000) {
        last_idle_ns_ = now;
        (*idle_)();
    }
    return 0;
}

// wrap_ is indexed by slot (0 video, 1 audio), while callers pass channel stream numbers; any
// other number gives 0.
int64_t LiveInput::wrap(int channel_index) const
{
    if (channel_index == video_index_ && video_index_ >= 0)
        return wrap_[0];
    if (channel_index == audio_index_ && audio_index_ >= 0)
        return wrap_[1];
    return 0;
}

// Picks the best video stream, then the best audio stream related to it; cover art does not count
// as video. A stream is kept only if it can be decoded (decoded mode) or carried in the segments.
// Once the channel exists, a publisher must send the channel's codec in each slot the channel has,
// and slots the channel lacks are dropped.
bool LiveInput::map_streams(Connection& c, std::string* why)
{
    AVFormatContext* ctx = c.ctx.get();
    c.video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    c.audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, c.video >= 0 ? c.video : -1, nullptr, 0);
    if (c.video >= 0 && (ctx->streams[c.video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        c.video = -1;
    for (int* index : {&c.video, &c.audio})
        if (*index >= 0 && (settings_.decoded ? !avcodec_find_decoder(ctx->streams[*index]->codecpar->codec_id)
                                              : !carried_codec(ctx->streams[*index]->codecpar->codec_id, settings_.fmp4)))
            *index = -1;
    if (c.video < 0 && c.audio < 0) {
        *why = "it sends no audio or video the segments can carry";
        return false;
    }
    if (channel_) {
        // The channel's streams stay what they are: players expect the same codecs.
        const int index[2] = {c.video, c.audio};
        for (int slot = 0; slot < 2; ++slot) {
            const bool carried = slot == 0 ? video_index_ >= 0 : audio_index_ >= 0;
            const AVCodecID id = index[slot] >= 0 ? ctx->streams[index[slot]]->codecpar->codec_id : AV_CODEC_ID_NONE;
            // A channel carrying h264 video is refused a publisher that sends hevc or no video,
            // with a message naming both codecs.
            if (carried && id != codec_[slot]) {
                *why = format_text("the channel carries %s %s, it sends %s", slot == 0 ? "video" : "audio",
                                   avcodec_get_name(codec_[slot]), id == AV_CODEC_ID_NONE ? "none" : avcodec_get_name(id));
                return false;
            }
            if (!carried)
                (slot == 0 ? c.video : c.audio) = -1;
        }
    }
    // RTMP brings FLV's length-prefixed H.264; MPEG-TS segments need start codes.
    if (!settings_.fmp4 && !settings_.decoded && c.video >= 0 && ctx->streams[c.video]->codecpar->codec_id == AV_CODEC_ID_H264 &&
        std::strstr(ctx->iformat->name, "flv")) {
        c.filter = open_h264_filter(ctx->streams[c.video]);
        if (!c.filter) {
            *why = "the H.264 filter could not be set up";
            return false;
        }
    }
    return true;
}

// Returns 0 with connection_ set, or -1 with failure set. Each attempt allocates a fresh context,
// so a failed or refused peer costs one attempt and a pause. first limits the "connection failed"
// notices to the first wait.
int LiveInput::connect(std::string* failure, bool first)
{
    const Protocol protocol = protocol_of(settings_.url);
    waiting_ = true;
    waiting_since_ns_ = steady_ns();
    last_idle_ns_ = 0;
    timed_out_ = false;
    // waiting_ must drop on every return path, or interrupted() would keep applying the channel
    // timeout while packets are read.
    struct NotWaiting {
        bool& waiting;
        ~NotWaiting() { waiting = false; }
    } not_waiting{waiting_};
    auto pause = [this] {
        for (int64_t until = steady_ns() + kRetryPauseNs; steady_ns() < until && !interrupted();) {
            const timespec nap{0, 20'000'000};
            nanosleep(&nap, nullptr);
        }
    };
    bool address_taken_said = false;
    for (;;) {
        if (stop_requested_()) {
            *failure = "stopped before a publisher came";
            return -1;
        }
        // Between attempts, interrupted() also runs the timeout check and the idle calls.
        if (timed_out_ || interrupted()) {
            *failure = stop_requested_() ? "stopped before a publisher came"
                                         : format_text("no publisher for %u s", settings_.timeout);
            return -1;
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) {
            *failure = "out of memory";
            return -1;
        }
        // The limits are set before the open so that they also bound the probing done inside it.
        apply_live_limits(ctx);
        ctx->interrupt_callback.callback = live_interrupt;
        ctx->interrupt_callback.opaque = this;
        AVDictionary* options = nullptr;
        const AVInputFormat* format = nullptr;
        // Each whitelist names only the protocols its scheme needs. The stall limit goes in as
        // rw_timeout, or as timeout for SRT.
        switch (protocol) {
        case Protocol::Srt:
            av_dict_set(&options, "protocol_whitelist", "srt", 0);
            av_dict_set(&options, "timeout", kStallMicroseconds, 0);
            if (!settings_.passphrase.empty())
                av_dict_set(&options, "passphrase", settings_.passphrase.c_str(), 0);
            if (!settings_.streamid.empty())
                av_dict_set(&options, "streamid", settings_.streamid.c_str(), 0);
            format = av_find_input_format("mpegts");
            break;
        case Protocol::Rtmp:
            av_dict_set(&options, "protocol_whitelist", "rtmp,tcp", 0);
            av_dict_set(&options, "listen", "1", 0);
            av_dict_set(&options, "rw_timeout", kStallMicroseconds, 0);
            format = av_find_input_format("flv");
            break;
        case Protocol::Udp:
            av_dict_set(&options, "protocol_whitelist", "udp", 0);
            av_dict_set(&options, "rw_timeout", kStallMicroseconds, 0);
            av_dict_set(&options, "overrun_nonfatal", "1", 0);
            av_dict_set(&options, "fifo_size", "65536", 0); // 188-byte packets: 12 MiB at most
            format = av_find_input_format("mpegts");
            break;
        case Protocol::Rtp:
            av_dict_set(&options, "protocol_whitelist", "rtp,udp", 0);
            av_dict_set(&options, "rw_timeout", kStallMicroseconds, 0);
            format = av_find_input_format("rtp");
            break;
        case Protocol::None:
            break;
        }
        // Cleared before each open, so only a mismatch logged during this attempt counts.
        publisher_mismatch = false;
        // avformat_open_input frees a user-supplied context when it fails, so the failure paths
        // below do not free ctx.
        int ret = avformat_open_input(&ctx, settings_.url.c_str(), format, &options);
        av_dict_free(&options);
        if (ret < 0) {
            // A listener gives its port up between publishers; another program may take it
            // meanwhile (an outgoing connection's local port, say). The channel waits for it.
            if (ret == AVERROR(EADDRINUSE) && held_address_) {
                if (!address_taken_said) {
                    std::fprintf(stderr, "Live: the address %s is taken by another program; trying again\n",
                                 shown_.c_str());
                    address_taken_said = true;
                }
                pause();
                continue;
            }
            if (fatal_open_error(ret)) {
                *failure = format_text("cannot take input at %s: %s", shown_.c_str(), av_error_text(ret).c_str());
                return -1;
            }
            // A caller that went away, garbage, a stall or a stop: listen again.
            if (!stop_requested_() && !timed_out_ && first && ret != AVERROR_EXIT && ret != AVERROR(ETIMEDOUT))
                std::fprintf(stderr, "Live: a connection on %s failed (%s); waiting for a publisher\n", shown_.c_str(),
                             av_error_text(ret).c_str());
            pause();
            continue;
        }
        held_address_ = true;
        auto c = std::make_unique<Connection>();
        c->ctx.reset(ctx);
        // Input came: from here the channel's timeout waits, probing is bounded by the
        // probing limits and the stall timeout.
        waiting_ = false;
        std::string why;
        // Marks reading_ and resets last_packet_ns_, so the stall check covers probing. A stop or
        // stall returns AVERROR_EXIT, so the partial result counts as a failure.
        auto probe = [&] {
            probing = true;
            reading_ = true;
            stalled_ = false;
            last_packet_ns_ = steady_ns();
            const int r = avformat_find_stream_info(ctx, nullptr);
            reading_ = false;
            probing = false;
            // Interrupted, the library says what it found so far.
            return stop_requested_() || stalled_ ? AVERROR_EXIT : r;
        };
        // Checked both before and after probing, because the mismatch warning may be logged during
        // the open or during probing.
        if (publisher_mismatch) {
            why = "another application or stream key";
        } else if ((ret = probe()) < 0) {
            why = "its stream could not be read: " + av_error_text(ret);
        } else if (publisher_mismatch) {
            why = "another application or stream key";
        } else if (!map_streams(*c, &why)) {
        } else {
            connection_ = std::move(c);
            connected_at_ns_ = steady_ns();
            last_packet_ns_ = connected_at_ns_;
            return 0;
        }
        // waiting_since_ns_ is not reset here, so the channel timeout also counts the time spent
        // on refused publishers.
        if (!stop_requested_() && !timed_out_)
            std::fprintf(stderr, "Live: refused a publisher on %s: %s\n", shown_.c_str(), why.c_str());
        c.reset();
        waiting_ = true;
        pause();
    }
}

int LiveInput::open(InputContextPtr& channel, int* video_index, int* audio_index, std::string* failure)
{
    // libavformat's SRT listener hands its stream id to no check of callers (its
    // listen callback is not reachable through the library): say so, rather than let
    // the id pass for a lock.
    const std::string streamid = settings_.streamid.empty() ? query_value(split_url(settings_.url).query, "streamid")
                                                            : settings_.streamid;
    // Only for an SRT listener with a stream id, whether from the settings or the URL.
    if (protocol_of(settings_.url) == Protocol::Srt &&
        query_value(split_url(settings_.url).query, "mode") == "listener" && !streamid.empty())
        std::fprintf(stderr, "Warning: an SRT listener cannot check a caller's streamid; only the passphrase keeps "
                             "other publishers out\n");
    std::fprintf(stderr, "Live: waiting for a publisher on %s\n", shown_.c_str());
    if (connect(failure, true) != 0)
        return -1;
    const Connection& c = *connection_;
    // The channel context holds only stream descriptions; the caller owns it through channel.
    AVFormatContext* t = avformat_alloc_context();
    if (!t) {
        *failure = "out of memory";
        return -1;
    }
    channel.reset(t);
    const int index[2] = {c.video, c.audio};
    for (int slot = 0; slot < 2; ++slot) {
        if (index[slot] < 0)
            continue;
        const AVStream* src = c.ctx->streams[index[slot]];
        AVStream* st = avformat_new_stream(t, nullptr);
        // Video takes the filter's output parameters when a filter is set, so the channel
        // describes start-coded H.264.
        const AVCodecParameters* par = slot == 0 && c.filter ? c.filter->par_out : src->codecpar;
        if (!st || avcodec_parameters_copy(st->codecpar, par) < 0) {
            *failure = "out of memory";
            return -1;
        }
        // Cleared so that the output muxer chooses its own tag.
        st->codecpar->codec_tag = 0;
        st->time_base = src->time_base;
        st->avg_frame_rate = src->avg_frame_rate;
        st->r_frame_rate = src->r_frame_rate;
        st->sample_aspect_ratio = src->sample_aspect_ratio;
        time_base_[slot] = src->time_base;
        codec_[slot] = par->codec_id;
        // MPEG-TS with 33 wrap bits gives 2^33 = 8589934592 ticks; a value outside 1..62 gives 0
        // (no wrap).
        wrap_[slot] = src->pts_wrap_bits > 0 && src->pts_wrap_bits < 63 ? int64_t(1) << src->pts_wrap_bits : 0;
        (slot == 0 ? video_index_ : audio_index_) = st->index;
    }
    // Once channel_ is set, map_streams() holds every later publisher to the codecs in codec_.
    channel_ = t;
    *video_index = video_index_;
    *audio_index = audio_index_;
    // A negative gap leaves out the "input was gone" part.
    say_connected(c, -1);
    return 0;
}

void LiveInput::say_connected(const Connection& c, double gone_seconds) const
{
    std::string streams;
    for (const int index : {c.video, c.audio})
        if (index >= 0)
            streams += (streams.empty() ? "" : ", ") + stream_text(c.ctx->streams[index]);
    std::fprintf(stderr, "Live: publisher connected on %s: %s%s\n", shown_.c_str(), streams.c_str(),
                 gone_seconds >= 0 ? format_text(" (input was gone for %s)", clock_text(gone_seconds).c_str()).c_str()
                                   : "");
}

void LiveInput::leave(int why)
{
    const int64_t now = steady_ns();
    std::fprintf(stderr, "Live: publisher left %s after %s (%s); the playlist stays open\n", shown_.c_str(),
                 clock_text((now - connected_at_ns_) / 1e9).c_str(),
                 why == AVERROR_EOF          ? "end of stream"
                 : why == AVERROR(ETIMEDOUT) ? "nothing received for 5 s"
                 : why == AVERROR(EIO)       ? "connection lost"
                                             : av_error_text(why).c_str());
    left_at_ns_ = now;
    // read() returns AVERROR_EOF and sent_parameters() returns null from here until reconnect()
    // succeeds.
    connection_.reset();
}

// Loops until a packet of a carried stream is ready, retrying EAGAIN after 10 ms. Any other error
// ends the publisher (reported as ETIMEDOUT after a stall). Packets are renumbered to the
// channel's streams and rescaled to the first publisher's time bases: pts 40 at 1/1000 becomes
// 3600 at 1/90000.
int LiveInput::read(AVPacket* pkt)
{
    for (;;) {
        Connection* c = connection_.get();
        if (!c || stop_requested_())
            return AVERROR_EOF;
        // reading_ is set only around av_read_frame, so time spent between reads never counts as a
        // stall.
        reading_ = true;
        const int ret = av_read_frame(c->ctx.get(), pkt);
        reading_ = false;
        if (ret >= 0)
            last_packet_ns_ = steady_ns();
        if (ret == AVERROR(EAGAIN)) {
            const timespec nap{0, 10'000'000};
            nanosleep(&nap, nullptr);
            continue;
        }
        if (ret < 0) {
            if (!stop_requested_())
                leave(stalled_ ? AVERROR(ETIMEDOUT) : ret);
            return AVERROR_EOF;
        }
        const int slot = pkt->stream_index == c->video ? 0 : pkt->stream_index == c->audio ? 1 : -1;
        if (slot < 0) {
            av_packet_unref(pkt);
            continue;
        }
        if (pkt->size > kMaxPacketBytes) {
            // Only the first drop is printed; oversized_ counts every one.
            if (oversized_++ == 0)
                std::fprintf(stderr, "Live: dropped a packet of %d bytes (more than %d)\n", pkt->size, kMaxPacketBytes);
            av_packet_unref(pkt);
            continue;
        }
        const AVRational from = c->ctx->streams[pkt->stream_index]->time_base;
        if (slot == 0 && c->filter) {
            // One packet in, one out: a packet the filter does not return at once is dropped.
            int r = av_bsf_send_packet(c->filter.get(), pkt);
            if (r >= 0)
                r = av_bsf_receive_packet(c->filter.get(), pkt);
            if (r < 0) {
                av_packet_unref(pkt);
                continue;
            }
        }
        av_packet_rescale_ts(pkt, from, time_base_[slot]);
        pkt->stream_index = slot == 0 ? video_index_ : audio_index_;
        return 0;
    }
}

// Maps a channel stream number to the current publisher's stream and gives its parameters, the
// filter's output for filtered video.
const AVCodecParameters* LiveInput::sent_parameters(int channel_index) const
{
    const Connection* c = connection_.get();
    if (!c || channel_index < 0)
        return nullptr;
    const int index = channel_index == video_index_ ? c->video : channel_index == audio_index_ ? c->audio : -1;
    if (index < 0)
        return nullptr;
    return index == c->video && c->filter ? c->filter->par_out : c->ctx->streams[index]->codecpar;
}

// Returns at once while connected. idle_ points at the caller's function only during connect(), so
// interrupted() never calls it afterwards. On success, the gap since leave() is reported.
bool LiveInput::reconnect(const std::function<void()>& idle)
{
    if (connection_)
        return true;
    idle_ = &idle;
    std::string failure;
    const int ret = connect(&failure, false);
    idle_ = nullptr;
    if (ret != 0) {
        if (!stop_requested_())
            std::fprintf(stderr, "Live: %s; the channel ends\n", failure.c_str());
        return false;
    }
    say_connected(*connection_, (steady_ns() - left_at_ns_) / 1e9);
    return true;
}

// connect() applies these to every context before opening it.
void apply_live_limits(AVFormatContext* ctx)
{
    ctx->probesize = kProbeBytes;
    ctx->max_analyze_duration = kAnalyzeMicroseconds;
    ctx->max_streams = kMaxStreams;
}
