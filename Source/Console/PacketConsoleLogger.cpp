#include "PacketConsoleLogger.h"

#include "KelMemoryOverride.h"
#include "LogCommandParser.h"

namespace Kelvor {

const char *const PacketConsoleLogger::CHANNEL_NAME = "PacketConsoleLogger";

PacketConsoleLogger *PacketConsoleLogger::GetInstance() { return KelNew<PacketConsoleLogger>(_FILE_AND_LINE_); }

void PacketConsoleLogger::DestroyInstance(PacketConsoleLogger *logger) { KelDelete(logger, _FILE_AND_LINE_); }

PacketConsoleLogger::PacketConsoleLogger() : logCommandParser(nullptr) {}

PacketConsoleLogger::~PacketConsoleLogger() = default;

void PacketConsoleLogger::SetLogCommandParser(LogCommandParser *lcp) {
    logCommandParser = lcp;
    if (lcp != nullptr && lcp->GetChannelIndexFromName(CHANNEL_NAME) < 0) lcp->AddChannel(CHANNEL_NAME);
}

void PacketConsoleLogger::WriteLog(const char *str) {
    if (logCommandParser != nullptr && str != nullptr) logCommandParser->WriteLog(CHANNEL_NAME, "%s", str);
}

} // namespace Kelvor
