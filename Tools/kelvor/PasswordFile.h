// Passwords for the commands come from files, never from the command line
// (which other users of the machine can read), and no message here repeats
// one. Two forms: the files of `kelvor serve --auth-file` and `kelvor
// connect --auth-file`, one "IDENTIFIER PASSWORD" pair a line, separated by
// blanks (empty lines and lines starting with '#' are skipped); and a file
// holding one password on its first line (the proxy's login).
#pragma once

#include <string>
#include <vector>

namespace KelvorTool {

struct PasswordEntry {
    std::string identifier;
    std::string password;
};

class PasswordFile {
  public:
    PasswordFile() = default;
    ~PasswordFile() { Forget(); }
    PasswordFile(const PasswordFile &) = delete;
    PasswordFile &operator=(const PasswordFile &) = delete;

    // False, with the reason (the file's name and the line number, never a
    // password) in *error, for a file that cannot be read or a line that is
    // not an identifier and a password, repeats an identifier, or gives a
    // password equal to its identifier.
    bool Load(const std::string &path, std::string *error);
    const std::vector<PasswordEntry> &Entries() const { return entries; }
    bool Has(const std::string &identifier) const;
    // Overwrites the passwords in memory and drops every entry.
    void Forget();

  private:
    std::vector<PasswordEntry> entries;
};

// The file's first line, without its line end. False, with why in *error
// (naming the file, never its contents), when it cannot be read or is empty.
bool ReadPasswordFile(const std::string &path, std::string *password, std::string *error);

} // namespace KelvorTool
