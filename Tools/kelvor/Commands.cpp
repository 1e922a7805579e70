#include "Commands.h"

#include <algorithm>
#include <cstring>

namespace KelvorTool {

namespace {

// Filled by the registrations' constructors, which run before main in an
// order nobody fixes, so the list is made on first use.
std::vector<Command> &Registry() {
    static std::vector<Command> commands;
    return commands;
}

} // namespace

void PrintDescription(FILE *to, const Command &command, const char *indent) {
    const char *line = command.description;
    while (*line != '\0') {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        std::fprintf(to, "%s%.*s\n", indent, static_cast<int>(length), line);
        line += length + (end != nullptr ? 1 : 0);
    }
    if (command.moreHelp != nullptr) command.moreHelp(to);
}

CommandRegistration::CommandRegistration(const Command &command) { Registry().push_back(command); }

std::vector<Command> AllCommands() {
    std::vector<Command> commands = Registry();
    std::sort(commands.begin(), commands.end(), [](const Command &a, const Command &b) {
        return a.order != b.order ? a.order < b.order : std::strcmp(a.name, b.name) < 0;
    });
    return commands;
}

const Command *FindCommand(const std::string &name) {
    for (const Command &command : Registry())
        if (name == command.name) return &command;
    return nullptr;
}

void PrintCommandUsage(FILE *to, const Command &command) {
    std::fprintf(to, "usage: kelvor %s%s%s\n", command.name, *command.synopsis != '\0' ? " " : "", command.synopsis);
    PrintDescription(to, command, "  ");
}

} // namespace KelvorTool
