#include "LogCommandParser.h"

#include "KelMemoryOverride.h"
#include "TransportInterface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// The most characters a line keeps before its "\r\n", so that the whole
// line fits the LINE_SIZE - 1 characters of the buffer.
const size_t LONGEST_TEXT = LogCommandParser::LINE_SIZE - 3;

const uint32_t EVERY_CHANNEL = 0xFFFFFFFFu;

} // namespace

LogCommandParser *LogCommandParser::GetInstance() { return KelNew<LogCommandParser>(_FILE_AND_LINE_); }

void LogCommandParser::DestroyInstance(LogCommandParser *parser) { KelDelete(parser, _FILE_AND_LINE_); }

LogCommandParser::LogCommandParser() : channelNameTable{}, transport(nullptr) {
    RegisterCommand(VARIABLE_NUMBER_OF_PARAMETERS, "Subscribe",
                    "[<ChannelName>] - Subscribes to a named channel, or all channels");
    RegisterCommand(VARIABLE_NUMBER_OF_PARAMETERS, "Unsubscribe",
                    "[<ChannelName>] - Unsubscribes from a named channel, or all channels");
}

LogCommandParser::~LogCommandParser() {
    for (char *name : channelNameTable) KelDeleteArray(name, _FILE_AND_LINE_);
}

const char *LogCommandParser::GetName() const { return "Logger"; }

void LogCommandParser::SendHelp(TransportInterface *to, const SystemAddress &systemAddress) {
    to->Send(systemAddress, "The logger will accept user log data via the Log(...) function.\r\n");
    to->Send(systemAddress, "Each log is associated with a named channel.\r\n");
    to->Send(systemAddress, "You can subscribe to or unsubscribe from named channels.\r\n");
    PrintChannels(systemAddress, to);
}

bool LogCommandParser::OnCommand(const char *command, unsigned numParameters, char **parameterList,
                                 TransportInterface *to, const SystemAddress &systemAddress, const char *) {
    const bool subscribing = std::strcmp(command, "Subscribe") == 0;
    if (!subscribing && std::strcmp(command, "Unsubscribe") != 0) return true;
    if (numParameters > 1) {
        to->Send(systemAddress, subscribing ? "Subscribe takes either 0 or 1 parameters.\r\n"
                                            : "Unsubscribe takes either 0 or 1 parameters.\r\n");
        return true;
    }
    if (numParameters == 0) {
        if (subscribing) Subscribe(systemAddress, nullptr);
        else Unsubscribe(systemAddress, nullptr);
        to->Send(systemAddress,
                 subscribing ? "Subscribed to all channels.\r\n" : "Unsubscribed from all channels.\r\n");
        return true;
    }
    const int channel = subscribing ? Subscribe(systemAddress, parameterList[0])
                                    : Unsubscribe(systemAddress, parameterList[0]);
    if (channel >= 0) {
        to->Send(systemAddress,
                 subscribing ? "You are now subscribed to channel %s.\r\n"
                             : "You are now unsubscribed from channel %s.\r\n",
                 channelNameTable[channel]);
    } else {
        to->Send(systemAddress, "Cannot find channel %s.\r\n", parameterList[0]);
        PrintChannels(systemAddress, to);
    }
    return true;
}

void LogCommandParser::OnConnectionLost(const SystemAddress &systemAddress, TransportInterface *) {
    Unsubscribe(systemAddress, nullptr);
}

void LogCommandParser::OnTransportChange(TransportInterface *transportInterface) { transport = transportInterface; }

void LogCommandParser::AddChannel(const char *channelName) {
    if (channelName == nullptr) return;
    for (char *&entry : channelNameTable) {
        if (entry != nullptr) continue;
        const size_t length = std::strlen(channelName);
        entry = KelNewArray<char>(length + 1, _FILE_AND_LINE_);
        if (entry != nullptr) std::memcpy(entry, channelName, length + 1);
        return;
    }
}

void LogCommandParser::WriteLog(const char *channelName, const char *format, ...) {
    if (channelName == nullptr || format == nullptr) return;
    int channel = GetChannelIndexFromName(channelName);
    if (channel < 0) {
        AddChannel(channelName);
        channel = GetChannelIndexFromName(channelName);
    }

    char line[LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (formatted <= 0) return;
    size_t length = static_cast<size_t>(formatted) < sizeof(line) ? static_cast<size_t>(formatted) : sizeof(line) - 1;
    if (line[length - 1] == '\n') --length;
    // Every line ends in "\r\n": a longer one gives up its last characters.
    if (length > LONGEST_TEXT) length = LONGEST_TEXT;
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';
    if (channel >= 0) SendToSubscribers(channel, line);
}

void LogCommandParser::SendToSubscribers(int channel, const char *line) const {
    if (transport == nullptr) return;
    const uint32_t bit = 1u << channel;
    for (unsigned int i = 0; i < subscribers.Size(); ++i)
        if ((subscribers[i].channelMask & bit) != 0) transport->Send(subscribers[i].address, "%s", line);
}

void LogCommandParser::PrintChannels(const SystemAddress &systemAddress, TransportInterface *to) const {
    to->Send(systemAddress, "CHANNELS:\r\n");
    bool any = false;
    for (unsigned int i = 0; i < MAX_CHANNELS && channelNameTable[i] != nullptr; ++i) {
        to->Send(systemAddress, "%i. %s\r\n", static_cast<int>(i + 1), channelNameTable[i]);
        any = true;
    }
    if (!any) to->Send(systemAddress, "None.\r\n");
}

int LogCommandParser::Subscribe(const SystemAddress &systemAddress, const char *channelName) {
    int channel = -1;
    if (channelName != nullptr) {
        channel = GetChannelIndexFromName(channelName);
        if (channel < 0) return -1;
    }
    const uint32_t mask = channel >= 0 ? 1u << channel : EVERY_CHANNEL;
    const int found = FindSubscriber(systemAddress);
    if (found >= 0) subscribers[static_cast<unsigned int>(found)].channelMask |= mask;
    else subscribers.Push(SystemAddressAndChannel{systemAddress, mask}, _FILE_AND_LINE_);
    return channel;
}

int LogCommandParser::Unsubscribe(const SystemAddress &systemAddress, const char *channelName) {
    const int found = FindSubscriber(systemAddress);
    if (found < 0) return -1;
    if (channelName == nullptr) {
        subscribers.RemoveAtIndexFast(static_cast<unsigned int>(found));
        return 0;
    }
    const int channel = GetChannelIndexFromName(channelName);
    if (channel < 0) return -1;
    subscribers[static_cast<unsigned int>(found)].channelMask &= ~(1u << channel);
    return channel;
}

int LogCommandParser::GetChannelIndexFromName(const char *channelName) const {
    if (channelName == nullptr) return -1;
    for (unsigned int i = 0; i < MAX_CHANNELS && channelNameTable[i] != nullptr; ++i)
        if (CompareIgnoringCase(channelNameTable[i], channelName) == 0) return static_cast<int>(i);
    return -1;
}

int LogCommandParser::FindSubscriber(const SystemAddress &systemAddress) const {
    for (unsigned int i = 0; i < subscribers.Size(); ++i)
        if (subscribers[i].address == systemAddress) return static_cast<int>(i);
    return -1;
}

} // namespace Kelvor
