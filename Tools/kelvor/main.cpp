// kelvor: try the library from the command line.
#include "Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The stream is a parameter because requested help goes to stdout, while help shown after a
// mistake goes to stderr.
void PrintUsage(FILE *to) {
    std::fprintf(to, "usage: kelvor <command> [options]\n       kelvor <command> --help\n\ncommands:\n");
    for (const KelvorTool::Command &command : KelvorTool::AllCommands()) {
        std::fprintf(to, "  %s%s%s\n", command.name, *command.synopsis != '\0' ? " " : "", command.synopsis);
        KelvorTool::PrintDescription(to, command, "      ");
    }
    std::fprintf(to, "\nAddresses print as IP:PORT. Exit status: 0 success, 1 failure, 2 wrong usage.\n");
}

bool AsksForHelp(const std::string &argument) { return argument == "--help" || argument == "-h"; }

} // namespace

int main(int argc, char **argv) {
    // argc is tested first so that a missing argv[1] is not read. No arguments at all counts as
    // wrong usage, status 2, while asking for help returns 0.
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || AsksForHelp(argv[1])) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Skips the program and command names: `kelvor watch HOST PORT` leaves HOST and PORT.
    const KelvorTool::Arguments arguments(argv + 2, argv + argc);
    const KelvorTool::Command *command = KelvorTool::FindCommand(argv[1]);
    if (command == nullptr) {
        std::fprintf(stderr, "kelvor: unknown command '%s'\n\n", argv[1]);
        PrintUsage(stderr);
        return 2;
    }
    // Help wins wherever it stands, even beside invalid arguments, because the command has not
    // parsed them yet.
    if (std::any_of(arguments.begin(), arguments.end(), AsksForHelp)) {
        KelvorTool::PrintCommandUsage(stdout, *command);
        return 0;
    }
    return command->run(arguments);
}
