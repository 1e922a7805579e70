// The kelvor tool's commands. Each command's file defines its function and
// registers it with a CommandRegistration at namespace scope, so a new
// command is one new file: main() finds it by name and lists it in the help.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace KelvorTool {

typedef std::vector<std::string> Arguments;
// Takes the arguments after the command's name; returns the exit status
// (0 success, 1 failure, 2 wrong usage).
typedef int (*CommandFunction)(const Arguments &arguments);

struct Command {
    const char *name;
    const char *synopsis;    // the arguments, e.g. "HOST PORT [--timeout MS]"
    const char *description; // what it does, in lines of at most 72 characters
    CommandFunction run;
    int order;               // place in the help's list, smallest first
    void (*moreHelp)(FILE *to); // prints more of the description, or null
};

struct CommandRegistration {
    explicit CommandRegistration(const Command &command);
};

// Every registered command, in help order.
std::vector<Command> AllCommands();
const Command *FindCommand(const std::string &name);
// The description, each line after indent.
void PrintDescription(FILE *to, const Command &command, const char *indent);
// "usage: kelvor NAME SYNOPSIS", then the description indented.
void PrintCommandUsage(FILE *to, const Command &command);

} // namespace KelvorTool
