#include "PacketOutputWindowLogger.h"

#include "KelMemoryOverride.h"
#include "KelPlatform.h"

#include <cstring>

namespace Kelvor {

PacketOutputWindowLogger *PacketOutputWindowLogger::GetInstance() {
    return KelNew<PacketOutputWindowLogger>(_FILE_AND_LINE_);
}

void PacketOutputWindowLogger::DestroyInstance(PacketOutputWindowLogger *logger) {
    KelDelete(logger, _FILE_AND_LINE_);
}

PacketOutputWindowLogger::PacketOutputWindowLogger() = default;

PacketOutputWindowLogger::~PacketOutputWindowLogger() = default;

void PacketOutputWindowLogger::WriteLog(const char *str) {
    if (str == nullptr) return;
    // Line and line break in one piece, so that lines written by two threads
    // at once do not interleave.
    const size_t length = std::strlen(str);
    if (length > LINE_SIZE) {
        Platform::DebuggerOutput(str);
        Platform::DebuggerOutput("\n");
        return;
    }
    char text[LINE_SIZE + 2];
    std::memcpy(text, str, length);
    text[length] = '\n';
    text[length + 1] = 0;
    Platform::DebuggerOutput(text);
}

} // namespace Kelvor
