// kelvor: try the library from the command line.
#include "Commands.h"

#include <cstdio>
#include <cstring>

namespace {

// The stream is a parameter because main prints the same text as an answer on stdout and as a
// complaint on stderr. The text is itself the format string and no arguments follow it, so a
// percent sign added to it has to be doubled.
void PrintUsage(FILE *to) {
    std::fprintf(to,
                 "usage: kelvor <command> [options]\n"
                 "\n"
                 "commands:\n"
                 "  demo\n"
                 "      a server and two clients in one process connect over loopback, exchange\n"
                 "      messages in several delivery modes and disconnect\n"
                 "  serve --port P [--bind ADDR] [--max-connections N] [--password TEXT]\n"
                 "        [--ban IP[,IP...]] [--ping-response TEXT] [--stats SECONDS] [--once]\n"
                 "      accept connections and send every application message back to its\n"
                 "      sender; one line per event; runs until interrupted (--once: until the\n"
                 "      first connection ends); port 0 lets the system choose; --stats prints\n"
                 "      every connection's statistics at that interval\n"
                 "  connect HOST PORT [--password TEXT] [--count N] [--size BYTES|MIN-MAX]\n"
                 "          [--spread log|small] [--window N] [--timeout MS]\n"
                 "      connect to a kelvor server, send N numbered messages (default 100 of\n"
                 "      100 bytes; MIN-MAX spreads sizes evenly over powers of two, or with\n"
                 "      --spread small mostly small ones), at most --window (32) unanswered,\n"
                 "      check every echo and print round-trip times; exit status 0 only when\n"
                 "      all came back intact and in order, then the connection's statistics.\n"
                 "      --timeout (10000) bounds the wait for the connection and for each echo\n"
                 "  ping HOST PORT [--timeout MS]\n"
                 "      send an unconnected ping and print the answer\n"
                 "\n"
                 "exit status: 0 success, 1 failure, 2 wrong usage\n");
}

} // namespace

// Picks the command by an exact, case-sensitive match on argv[1] and hands its result back as the
// exit status. The conditions run left to right, so argv[1] is compared only once argc is known to
// be at least 2.
int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Skips the program name and the command: for "kelvor ping HOST PORT" argc is 4 and the range
    // holds argv[2] and argv[3]. For a command alone both ends are equal and the range is empty.
    const KelvorTool::Arguments arguments(argv + 2, argv + argc);
    const char *command = argv[1];
    if (std::strcmp(command, "serve") == 0) return KelvorTool::ServeCommand(arguments);
    if (std::strcmp(command, "connect") == 0) return KelvorTool::ConnectCommand(arguments);
    if (std::strcmp(command, "ping") == 0) return KelvorTool::PingCommand(arguments);
    if (std::strcmp(command, "demo") == 0) return KelvorTool::DemoCommand(arguments);
    // Reached only when nothing matched, since each match above returns.
    std::fprintf(stderr, "kelvor: unknown command '%s'\n\n", command);
    PrintUsage(stderr);
    return 2;
}
