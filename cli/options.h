// velomar-cli's command line as plain data. parse_command_line fills CliOptions; how the
// options are declared and checked is in options.cpp (one function per group of --help).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_input.h"
#include "segment_cipher.h"

enum ExitCode { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_UNSUPPORTED = 3 };

struct CliOptions {
    // Cutting
    uint32_t duration = 10;
    bool duration_given = false; // --duration was on the command line
    bool standard = false;
    bool realtime = false;

    // Ladder
    std::optional<std::string> ladder; // --ladder RUNGS, checked; implies standard
    std::string preset = "veryfast";

    // Segments (standards mode)
    std::string segment_format = "ts";
    bool segment_format_given = false;
    bool single_file = false;
    bool dash = false;
    std::string dash_utc_url;

    // Low latency (standards mode, live jobs)
    bool low_latency = false;
    double part_duration = 0.333; // seconds

    // Playlist
    std::string server; // this machine's own address when not given
    uint32_t port = 80;
    std::string index_name = "video_list";
    std::optional<std::string> base_url;
    uint32_t max_segments = 50;

    // Encryption and tracks (standards mode)
    bool encrypt = false;
    std::optional<std::string> key_file;
    std::optional<Aes128Block> key; // read from key_file
    std::optional<std::string> key_url;
    uint32_t key_rotation = 0;
    bool all_audio = false;

    // Live input
    bool live = false;               // INPUT is a live URL
    LiveSettings live_settings;      // its URL, secrets and timeout
    std::optional<std::string> live_secret_file;

    // Serving
    bool serve = false;
    std::optional<std::string> listen;
    std::optional<std::string> tls_cert; // with tls_key: HTTPS, HTTP/2 and HTTP/1.1
    std::optional<std::string> tls_key;

    // Publishing
    std::optional<std::string> publish; // origin URL
    std::vector<std::string> publish_headers; // "NAME: VALUE"; values may be secrets
    std::optional<std::string> publish_header_file; // more of them, one a line; read once
    bool publish_no_delete = false;
    uint32_t publish_timeout = 10;

    // General
    bool verbose = false; // the media library's own notes and stream descriptions too

    std::string input;      // empty when only serving
    std::string output_dir; // or the folder served
};

// Fills `options` from the command line and returns nothing when a job is to run. Otherwise
// it has printed what was asked for or what was wrong, and returns the exit status:
// EXIT_DONE after --help or --version, EXIT_USAGE after a usage error.
std::optional<int> parse_command_line(int argc, const char* const* argv, CliOptions& options);
