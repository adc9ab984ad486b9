// How velomar-cli declares its options: one OptionGroup per heading of --help (see
// options.cpp). Kept apart from options.h so that only the parser sees CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A usage error: printed as "velomar-cli: MESSAGE" above the usage; exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options added through a group are listed under its heading in --help, in the order they
// are added; `help` is one paragraph, wrapped to the terminal width when printed. Each given
// value is checked as it is read, so a bad one is refused with a message naming its option;
// the last of repeated values counts.
class OptionGroup {
public:
    OptionGroup(CLI::App& app, std::string heading, std::vector<std::function<void()>>& after_parse);

    // --NAME VALUE_NAME: a whole decimal number from `low` to `high`, and nothing else
    // (no sign, space, fraction or hexadecimal).
    CLI::Option* number(const std::string& name, const std::string& value_name, uint32_t& into, uint32_t low,
                        uint32_t high, const std::string& help);

    // --NAME VALUE_NAME: text without control characters (it may end up in a playlist
    // line or a URL). `valid`, when given, refuses a value further by throwing UsageError.
    using TextCheck = std::function<void(const std::string& name, const std::string& value)>;
    CLI::Option* text(const std::string& name, const std::string& value_name, std::string& into,
                      const std::string& help, TextCheck valid = {});
    CLI::Option* text(const std::string& name, const std::string& value_name, std::optional<std::string>& into,
                      const std::string& help, TextCheck valid = {});

    // The same, repeatable: every value given is kept, in order.
    CLI::Option* texts(const std::string& name, const std::string& value_name, std::vector<std::string>& into,
                       const std::string& help, TextCheck valid = {});

    // --NAME alone; --NAME=VALUE is refused.
    CLI::Option* flag(const std::string& name, bool& into, const std::string& help);

    // Runs once the whole command line is read and the positional arguments are known: rules
    // between options (throw UsageError when one is broken) and defaults that depend on them.
    void after_parse(std::function<void()> step);

private:
    CLI::Option* add_text(const std::string& name, const std::string& value_name, const std::string& help,
                          TextCheck valid, std::function<void(const std::string&)> store);

    CLI::App& app_;
    std::string heading_;
    std::vector<std::function<void()>>& after_parse_;
};
