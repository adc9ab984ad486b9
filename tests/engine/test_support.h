// Shared helpers for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

// A generated file of the test media set.
std::string media(const std::string& name);

// A fresh, empty directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::set<std::string> file_names(const fs::path& dir);

// Puts the engine's job fields back as a fresh process has them.
void reset_engine();

// Fixtures that start and end each test with a fresh engine, and give it an empty directory.
template <typename Base>
class FreshEngine : public Base {
protected:
    void SetUp() override { reset_engine(); }
    void TearDown() override { reset_engine(); }
    TempDir dir;
};
using EngineTest = FreshEngine<testing::Test>;
template <typename Param>
using EngineParamTest = FreshEngine<testing::TestWithParam<Param>>;

// Runs `fn` and returns what it printed on standard output.
template <typename Fn>
std::string captured_stdout(Fn&& fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Lines of an index, each of which must end in CR LF.
std::string crlf(std::initializer_list<std::string> lines);
