// Runs a command-line tool for a test.
#pragma once

#include <cstdio>
#include <string>

// Standard output of `command` (run by the shell); `status` gets its exit status.
inline std::string run_tool(const std::string& command, int* status = nullptr)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        const int rc = ::pclose(p);
        if (status)
            *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    } else if (status) {
        *status = -1;
    }
    return out;
}
