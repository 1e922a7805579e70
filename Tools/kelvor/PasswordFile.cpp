#include "PasswordFile.h"

#include <cstdio>

namespace KelvorTool {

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
