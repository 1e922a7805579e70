#include "PasswordFile.h"

#include <cstdio>
#include <fstream>

namespace KelvorTool {

namespace {

// Longer lines are no identifier and password of anyone's.
const size_t MAX_LINE = 4096;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a line.
std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && Blank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !Blank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

void Wipe(std::string &secret) {
    for (char &c : secret) c = '\0';
    secret.clear();
}

} // namespace

bool PasswordFile::Load(const std::string &path, std::string *error) {
    Forget();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (unsigned long number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + " line " + std::to_string(number) + ": ";
        std::vector<std::string> words = Words(line);
        const bool skipped = words.empty() || words[0][0] == '#';
        std::string problem;
        if (skipped) {
        } else if (line.size() > MAX_LINE) {
            problem = "longer than " + std::to_string(MAX_LINE) + " characters";
        } else if (words.size() != 2) {
            problem = "expected IDENTIFIER PASSWORD";
        } else if (words[0] == words[1]) {
            problem = "the password equals the identifier";
        } else if (Has(words[0])) {
            problem = "identifier '" + words[0] + "' given twice";
        }
        Wipe(line);
        if (!problem.empty()) {
            for (std::string &word : words) Wipe(word);
            Forget();
            *error = where + problem;
            return false;
        }
        if (!skipped) entries.push_back({words[0], words[1]});
        for (std::string &word : words) Wipe(word);
    }
    if (file.bad()) {
        Forget();
        *error = "cannot read " + path;
        return false;
    }
    if (entries.empty()) {
        *error = path + ": no IDENTIFIER PASSWORD line";
        return false;
    }
    return true;
}

bool PasswordFile::Has(const std::string &identifier) const {
    for (const PasswordEntry &entry : entries)
        if (entry.identifier == identifier) return true;
    return false;
}

void PasswordFile::Forget() {
    for (PasswordEntry &entry : entries) Wipe(entry.password);
    entries.clear();
}

namespace {
// The plain string form carries at most this many bytes.
const size_t LONGEST_PASSWORD = 65535;
} // namespace

bool ReadPasswordFile(const std::string &path, std::string *password, std::string *error) {
    password->clear();
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read password file " + path;
        return false;
    }
    for (int c = std::fgetc(file); c != EOF && c != '\n' && password->size() <= LONGEST_PASSWORD; c = std::fgetc(file))
        password->push_back(static_cast<char>(c));
    std::fclose(file);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (password->size() > LONGEST_PASSWORD) {
        password->clear();
        *error = "password file " + path + " holds more than 65535 bytes on its first line";
        return false;
    }
    if (password->empty()) {
        *error = "password file " + path + " is empty";
        return false;
    }
    return true;
}

} // namespace KelvorTool
