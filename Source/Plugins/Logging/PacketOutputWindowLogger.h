/// \file
/// A packet logger that sends its lines to the platform's debugger output:
/// the output window of a debugger attached on Windows (OutputDebugStringA),
/// standard error elsewhere.
#pragma once

#include "PacketLogger.h"

namespace Kelvor {

class KELVOR_API PacketOutputWindowLogger : public PacketLogger {
  public:
    static PacketOutputWindowLogger *GetInstance();
    static void DestroyInstance(PacketOutputWindowLogger *logger);

    PacketOutputWindowLogger();
    ~PacketOutputWindowLogger() override;

    /// The line and a line break, as plain text.
    void WriteLog(const char *str) override;
};

} // namespace Kelvor
