// libFuzzer target: each input is written to a file and cut by a whole job of the
// engine into a fresh folder; the folder must then hold exactly the playlist and the
// segments it lists. Any other file (an unlisted segment, a temporary file, a partial
// file), a listed segment missing from disk or an empty one aborts the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "segmenter.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "clip";
constexpr const char* kUrlPrefix = "http://127.0.0.1:80/out/";

fs::path work_root;
// Standard error as it was at start: the engine's own messages there are dropped
// with -close_fd_mask=2, a broken invariant must still be reported.
int report_fd = STDERR_FILENO;

[[noreturn]] void violation(const std::string& what)
{
    dprintf(report_fd, "\nfolder invariant broken: %s\n", what.c_str());
    std::abort();
}

void remove_work_root()
{
    std::error_code ec;
    if (!work_root.empty())
        fs::remove_all(work_root, ec);
}

void write_input(const fs::path& path, const uint8_t* data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size && ::write(fd, data, size) != ssize_t(size)) || ::close(fd) != 0) {
        std::perror("engine_fuzzer: writing the input file");
        std::abort();
    }
}

// Names of the segments the playlist lists, after checking each line points into the folder.
std::set<std::string> listed_segments(const fs::path& index, bool* has_end_tag)
{
    std::set<std::string> names;
    std::ifstream in(index, std::ios::binary);
    std::string line;
    const std::string prefix = kUrlPrefix;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "#EXT-X-ENDLIST")
            *has_end_tag = true;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.compare(0, prefix.size(), prefix) != 0)
            violation("playlist line outside the folder: " + line);
        names.insert(line.substr(prefix.size()));
    }
    return names;
}

void check_folder(const fs::path& out, int result)
{
    const std::string index_name = std::string(kIndexName) + ".m3u8";
    const fs::path index = out / index_name;
    std::set<std::string> listed;
    bool has_end_tag = false;
    const bool has_index = fs::is_regular_file(fs::symlink_status(index));
    if (has_index)
        listed = listed_segments(index, &has_end_tag);
    if (result == SEGMENTER_DONE && !(has_index && has_end_tag))
        violation("a finished job left no playlist with its end tag");

    for (const std::string& name : listed) {
        struct stat st {};
        if (::lstat((out / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            violation("listed segment missing: " + name);
        if (st.st_size == 0)
            violation("listed segment is empty: " + name);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (name == index_name && has_index)
            continue;
        if (!listed.count(name))
            violation("file not listed by the playlist left in the folder: " + name + " (job result " +
                      std::to_string(result) + ")");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The engine's diagnostics and the library's log would drown libFuzzer's own output.
    av_log_set_level(AV_LOG_QUIET);
    report_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0)
        report_fd = STDERR_FILENO;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("engine_fuzzer: silencing standard output");
        std::abort();
    }
    ::close(null_fd);

    std::string pattern = (fs::temp_directory_path() / "velomar-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("engine_fuzzer: creating the work folder");
        std::abort();
    }
    work_root = pattern;
    std::atexit(remove_work_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path input = work_root / "input";
    const fs::path out = work_root / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directory(out);
    write_input(input, data, size);

    // The last byte picks the window: two segments kept (old ones deleted as the job
    // goes) or every segment kept. Media files rarely care about their last byte.
    const uint32_t max_segments = size && (data[size - 1] & 1) ? 2 : 0;
    configure_segmenter("127.0.0.1", 80, max_segments, 1, kIndexName);
    const int result = run_segmenter(input.c_str(), out.c_str(), "out");

    check_folder(out, result);
    fs::remove_all(out, ec);
    return 0;
}
