/*
 * Sorts arguments into positionals, flags and valued options in one pass, stopping at the first it
 * cannot accept. Problems are stored as text, so callers test Ok() before using the results, and
 * read Error() after Number() returns false.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace KelvorTool {

Options::Options(const std::vector<std::string> &arguments, const std::set<std::string> &valueOptions,
                 const std::set<std::string> &flagOptions) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // A lone "--" and single-dash words such as "-5" count as positional.
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            positional.push_back(argument);
            continue;
        }
        const std::string name = argument.substr(2);
        if (flagOptions.count(name)) {
            flags.insert(name);
        } else if (valueOptions.count(name)) {
            if (i + 1 >= arguments.size()) {
                error = "option --" + name + " needs a value";
                return;
            }
            // Takes the next argument whatever it looks like, even one starting with "--". A
            // repeated option keeps its last value.
            values[name] = arguments[++i];
        } else {
            error = "unknown option --" + name;
            return;
        }
    }
}

bool Options::Has(const std::string &name) const { return flags.count(name) || values.count(name); }

std::string Options::Text(const std::string &name, const std::string &fallback) const {
    const auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
}

bool Options::ParseNumber(const std::string &text, long long low, long long high, long long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll reports overflow only through errno, hence the reset beforehand. The *end test
    // rejects trailing text such as "12ms".
    if (errno != 0 || end == nullptr || *end != 0 || value < low || value > high) return false;
    *out = value;
    return true;
}

bool Options::Number(const std::string &name, long long low, long long high, long long fallback, long long *out) {
    const auto found = values.find(name);
    // The fallback is not range-checked, so a caller can pass a value outside the range, such as
    // 0, to mean "not given".
    if (found == values.end()) {
        *out = fallback;
        return true;
    }
    if (ParseNumber(found->second, low, high, out)) return true;
    error = "--" + name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
}

} // namespace KelvorTool
