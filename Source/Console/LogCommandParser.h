/// \file
/// Named log channels for console users: the application (and
/// PacketConsoleLogger) writes lines to a channel with WriteLog, and every
/// user subscribed to it receives them. Users subscribe with the commands
/// "Subscribe [<ChannelName>]" and "Unsubscribe [<ChannelName>]"; without a
/// name they take or leave every channel, including those made later.
#pragma once

#include "CommandParserInterface.h"
#include "DS_List.h"
#include "KelPrintfFormat.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API LogCommandParser : public CommandParserInterface {
  public:
    static constexpr unsigned int MAX_CHANNELS = 32;
    /// Room for one formatted line: at most LINE_SIZE - 1 characters are kept.
    static constexpr unsigned int LINE_SIZE = 2048;

    static LogCommandParser *GetInstance();
    static void DestroyInstance(LogCommandParser *parser);

    LogCommandParser();
    ~LogCommandParser() override;

    /// "Logger".
    const char *GetName() const override;
    void SendHelp(TransportInterface *transport, const SystemAddress &systemAddress) override;
    bool OnCommand(const char *command, unsigned numParameters, char **parameterList, TransportInterface *transport,
                   const SystemAddress &systemAddress, const char *originalString) override;
    /// Forgets the user's subscriptions.
    void OnConnectionLost(const SystemAddress &systemAddress, TransportInterface *transport) override;
    /// Log lines go out through this transport.
    void OnTransportChange(TransportInterface *transport) override;

    /// Adds a channel (a copy of the name) in the first free entry; nothing
    /// when all MAX_CHANNELS are taken. An equal name is not looked for.
    void AddChannel(const char *channelName);
    /// Formats a line (printf-style, at most LINE_SIZE - 1 characters) and
    /// sends it, ending in "\r\n", to every user subscribed to the channel,
    /// which is added first when there is none of that name. The line goes
    /// as text: what it holds is never read as a format.
    KELVOR_PRINTF_FORMAT(3, 4) void WriteLog(const char *channelName, const char *format, ...);
    /// "CHANNELS:", then each channel with its 1-based number, or "None.".
    void PrintChannels(const SystemAddress &systemAddress, TransportInterface *transport) const;
    /// Subscribes the user to a channel (null: to every channel); the
    /// channel's index, or -1 when subscribing to all or the name is no channel.
    int Subscribe(const SystemAddress &systemAddress, const char *channelName);
    /// Unsubscribes from a channel (null: from every channel, result 0); the
    /// channel's index, or -1 when the user has no subscriptions or the name
    /// is no channel.
    int Unsubscribe(const SystemAddress &systemAddress, const char *channelName);
    /// The channel of that name (without regard to case), or -1.
    int GetChannelIndexFromName(const char *channelName) const;

  private:
    struct SystemAddressAndChannel {
        SystemAddress address;
        uint32_t channelMask; // bit i: subscribed to channel i
    };

    int FindSubscriber(const SystemAddress &systemAddress) const;
    void SendToSubscribers(int channel, const char *line) const;

    char *channelNameTable[MAX_CHANNELS];
    DataStructures::List<SystemAddressAndChannel> subscribers;
    TransportInterface *transport;
};

} // namespace Kelvor
