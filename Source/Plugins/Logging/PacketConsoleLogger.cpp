#include "PacketConsoleLogger.h"

#include "KelMemoryOverride.h"

namespace Kelvor {

PacketConsoleLogger *PacketConsoleLogger::GetInstance() { return KelNew<PacketConsoleLogger>(_FILE_AND_LINE_); }

void PacketConsoleLogger::DestroyInstance(PacketConsoleLogger *logger) { KelDelete(logger, _FILE_AND_LINE_); }

PacketConsoleLogger::PacketConsoleLogger() : logCommandParser(nullptr) {}

PacketConsoleLogger::~PacketConsoleLogger() = default;

void PacketConsoleLogger::SetLogCommandParser(LogCommandParser *lcp) { logCommandParser = lcp; }

void PacketConsoleLogger::WriteLog(const char *) {}

} // namespace Kelvor
