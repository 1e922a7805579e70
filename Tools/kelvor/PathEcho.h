// What kelvor punch and kelvor proxy share: GUIDs as they print them, the
// file that hands a GUID to another process, and the echo run over a path
// one of them opened (to a punched address, or through a proxy).
#pragma once

#include "Commands.h"
#include "KelPeerInterface.h"
#include "Options.h"

#include <cstdint>
#include <string>

namespace KelvorTool {

// HOST PORT [--to GUID] [--guid-file FILE] [--connect] [--count N] [--timeout MS],
// the arguments both commands take.
struct PathCommandSettings {
    std::string host;
    unsigned short port = 0;
    bool haveTarget = false;
    Kelvor::KelvorGUID target;
    std::string guidFile;
    bool connect = false;
    uint32_t count = 10;
    Kelvor::TimeMS timeoutMS = 20000;
};

// 0 with settings filled, or 2 after printing "kelvor COMMAND: problem" and
// usage to standard error.
int ParsePathCommandSettings(const Arguments &arguments, const char *command, const char *usage,
                             PathCommandSettings *settings);

// A GUID in decimal, as the tools print it; false for anything else and for
// the unassigned GUID.
bool ParseDecimalGuid(const std::string &text, Kelvor::KelvorGUID *guid);

// Written whole under another name and then renamed, so that a reader never
// sees half a GUID.
bool WriteGuidFile(const std::string &path, const Kelvor::KelvorGUID &guid);

// Connects to remote, sends count numbered messages one at a time, checks
// each echo and disconnects. pathWords names the path in the lines printed
// ("over the punched path"). True only when every message came back intact
// and in order and the disconnection was confirmed; timeoutMS bounds each
// wait.
bool SendAndCheckEchoes(Kelvor::KelPeerInterface *peer, const Kelvor::SystemAddress &remote, uint32_t count,
                        Kelvor::TimeMS timeoutMS, const char *pathWords);

} // namespace KelvorTool
