/*
 * Turns a scenario's letter or name into a letter 'a' to 'f', and that letter into the sizes of a
 * run. The letter doubles as an index into NAMES, so the table, the loop bound and the switch must
 * change together. SizesOf does not check its letter and relies on one that ParseScenario
 * accepted.
 */
#include "Scenario.h"

namespace KelvorBench {

namespace {
const unsigned int LOSSY_BULK_MESSAGES = 16;
const char *const NAMES[] = {"game-server", "ping-pong", "in-flight", "bulk", "idle", "connect-storm"};
}

bool ParseScenario(const std::string &text, char *letter) {
    for (int i = 0; i < 6; ++i) {
        const char l = static_cast<char>('a' + i);
        if (text == std::string(1, l) || text == NAMES[i]) {
            *letter = l;
            return true;
        }
    }
    return false;
}

ScenarioSizes SizesOf(char letter, bool quick, bool lossy) {
    // Whatever a case leaves alone keeps its default from the struct, such as one client.
    ScenarioSizes sizes;
    sizes.letter = letter;
    sizes.name = NAMES[letter - 'a'];
    switch (letter) {
    case 'a':
        sizes.clients = quick ? 16 : 256;
        sizes.clientProcesses = quick ? 2 : 4;
        sizes.seconds = quick ? 0.5 : 4.0;
        break;
    case 'b':
        sizes.warmup = quick ? 10 : 200;
        sizes.messages = quick ? 100 : 3000;
        sizes.sendingLimitSeconds = quick ? 2 : 5;
        break;
    case 'c':
        sizes.messages = quick ? 2000 : 200000;
        sizes.inFlight = 64;
        sizes.sendingLimitSeconds = quick ? 2 : 4;
        break;
    case 'd':
        sizes.bulkMessages = lossy ? (quick ? 2 : LOSSY_BULK_MESSAGES) : (quick ? 4 : 256);
        // Quick outranks lossy here: 4 s either way, otherwise 10 s lossy and 6 s not.
        sizes.sendingLimitSeconds = quick ? 4 : lossy ? 10 : 6;
        break;
    case 'e':
        sizes.clients = quick ? 40 : 1000;
        sizes.clientProcesses = quick ? 2 : 4;
        sizes.seconds = quick ? 0.5 : 4.0;
        break;
    default: // 'f'
        sizes.clients = quick ? 40 : 1000;
        sizes.clientProcesses = quick ? 2 : 4;
        break;
    }
    return sizes;
}

} // namespace KelvorBench
