/*
 * Helpers behind the engine tests: paths into the media set, a temporary directory that deletes
 * itself, whole-file reads and writes in binary mode, and a reset that returns the shared
 * segmenter_state and mode switches to their starting values.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "segmenter.h"

std::string media(const std::string& name)
{
    return std::string(VELOMAR_MEDIA_DIR) + "/" + name;
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place and creates the directory, so pattern then holds its
    // path; without the directory no test can run, hence the abort.
    std::string pattern = (fs::temp_directory_path() / "velomar-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& text)
{
    // The temporary stream truncates the file and is flushed and closed at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> file_names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

void reset_engine()
{
    close_input();
    segmenter_state.output_ctx.reset();
    segmenter_state.video_index = -1;
    segmenter_state.audio_index = -1;
    segmenter_state.output_index = 1;
    segmenter_state.video_stream = segmenter_state.audio_stream = nullptr;
    set_segmenter_progress(nullptr, nullptr);
    set_segmenter_standard(false);
    set_segmenter_fmp4(false);
    set_segmenter_single_file(false);
}

std::string crlf(std::initializer_list<std::string> lines)
{
    std::string text;
    // Every line ends in CR LF, the last one too; an empty list gives an empty string.
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}
