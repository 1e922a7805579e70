// A small command-line parser: positional arguments and "--name value" or
// "--flag" options, with clear messages for anything it does not know.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace KelvorTool {

class Options {
  public:
    // valueOptions take a value, flagOptions do not; anything else is an error.
    Options(const std::vector<std::string> &arguments, const std::set<std::string> &valueOptions,
            const std::set<std::string> &flagOptions = {});

    bool Ok() const { return error.empty(); }
    const std::string &Error() const { return error; }

    const std::vector<std::string> &Positional() const { return positional; }
    bool Has(const std::string &name) const;
    std::string Text(const std::string &name, const std::string &fallback) const;
    // False (and an error) when present but not a whole number in [low, high].
    bool Number(const std::string &name, long long low, long long high, long long fallback, long long *out);

    static bool ParseNumber(const std::string &text, long long low, long long high, long long *out);

  private:
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string error;
};

} // namespace KelvorTool
