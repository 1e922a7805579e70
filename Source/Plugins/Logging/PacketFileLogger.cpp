#include "PacketFileLogger.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"

namespace Kelvor {

PacketFileLogger *PacketFileLogger::GetInstance() { return KelNew<PacketFileLogger>(_FILE_AND_LINE_); }

void PacketFileLogger::DestroyInstance(PacketFileLogger *logger) { KelDelete(logger, _FILE_AND_LINE_); }

PacketFileLogger::PacketFileLogger() : packetLogFile(nullptr) { fileName[0] = 0; }

PacketFileLogger::~PacketFileLogger() { StopLog(); }

bool PacketFileLogger::StartLog(const char *filenamePrefix) { return StartLogAt(filenamePrefix, GetTimeMS()); }

bool PacketFileLogger::StartLogAt(const char *filenamePrefix, TimeMS clock) {
    char name[FILE_NAME_SIZE];
    const int length = filenamePrefix != nullptr
                           ? std::snprintf(name, sizeof(name), "%s_%i.csv", filenamePrefix, static_cast<int>(clock))
                           : std::snprintf(name, sizeof(name), "PacketLog_%i.csv", static_cast<int>(clock));
    SimpleMutexLock hold(fileMutex);
    if (packetLogFile != nullptr) {
        std::fflush(packetLogFile);
        std::fclose(packetLogFile);
        packetLogFile = nullptr;
    }
    std::snprintf(fileName, sizeof(fileName), "%s", name);
    // A name cut short would open some other file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return false;
    packetLogFile = Platform::OpenFile(name, "w");
    if (packetLogFile == nullptr) return false;
    // Still holding the file (the mutex is recursive): no line of another
    // thread comes before the header.
    LogHeader();
    return true;
}

void PacketFileLogger::StopLog() {
    SimpleMutexLock hold(fileMutex);
    if (packetLogFile == nullptr) return;
    std::fflush(packetLogFile);
    std::fclose(packetLogFile);
    packetLogFile = nullptr;
}

bool PacketFileLogger::IsLogging() const {
    SimpleMutexLock hold(fileMutex);
    return packetLogFile != nullptr;
}

void PacketFileLogger::WriteLog(const char *str) {
    if (str == nullptr) return;
    SimpleMutexLock hold(fileMutex);
    if (packetLogFile == nullptr) return;
    std::fprintf(packetLogFile, "%s\n", str);
    std::fflush(packetLogFile);
}

} // namespace Kelvor
