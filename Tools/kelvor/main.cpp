// kelvor: try the library from the command line.
#include "Commands.h"

#include <cstdio>
#include <cstring>

namespace {

void PrintUsage(FILE *to) {
    std::fprintf(to,
                 "usage: kelvor <command> [options]\n"
                 "\n"
                 "commands:\n"
                 "  demo                       two peers in one process exchange pings over loopback\n"
                 "  serve --port P [--bind ADDR] [--ping-response TEXT] [--max-connections N]\n"
                 "                             run a peer that answers pings until interrupted\n"
                 "  ping HOST PORT [--timeout MS]\n"
                 "                             send an unconnected ping and print the answer\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const KelvorTool::Arguments arguments(argv + 2, argv + argc);
    const char *command = argv[1];
    if (std::strcmp(command, "serve") == 0) return KelvorTool::ServeCommand(arguments);
    if (std::strcmp(command, "ping") == 0) return KelvorTool::PingCommand(arguments);
    if (std::strcmp(command, "demo") == 0) return KelvorTool::DemoCommand(arguments);
    std::fprintf(stderr, "kelvor: unknown command '%s'\n\n", command);
    PrintUsage(stderr);
    return 2;
}
