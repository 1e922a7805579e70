// Length-prefixed messages over a TCPInterface: every message sent goes out
// as a 4-byte length (most significant byte first) and its bytes, and the
// receiving side returns one packet per whole message, whatever the reads
// that brought it. While a large message is arriving, a progress packet
// (ID_DOWNLOAD_PROGRESS: parts received, part count, part length 65536 in
// host order, then the first 65536 bytes as far as they came) is returned
// each time another 64 KiB of it has been buffered.
//
// Each connection has its reassembly buffer from the moment its connection
// event is taken (Receive and every event poll take pending events first)
// until it is lost or closed; data of a connection without one is dropped.
// Two connections to the same address:port are told apart by their slot.
#pragma once

#include "TCPInterface.h"

#include <cstdint>

namespace Kelvor {

struct PacketizedTCPState;

class KELVOR_API PacketizedTCP : public TCPInterface {
  public:
    // Caller blocks one SendList takes (the length prefix is one more).
    static const int MAX_SEND_BLOCKS = 511;

    static PacketizedTCP *GetInstance();
    static void DestroyInstance(PacketizedTCP *instance);

    PacketizedTCP();
    ~PacketizedTCP() override;

    // The base Stop, then every waiting packet and reassembly buffer goes.
    void Stop() override;

    // One message of length bytes; false for an empty one (and as the base
    // class's Send).
    bool Send(const char *data, unsigned int length, const SystemAddress &systemAddress, bool broadcast) override;
    // The blocks as one message; false when they add up to nothing, to more
    // than a 32-bit length, or when there are more than MAX_SEND_BLOCKS.
    bool SendList(const char **data, const unsigned int *lengths, int numParameters,
                  const SystemAddress &systemAddress, bool broadcast) override;
    // The next whole message or progress packet that every plugin passed on,
    // or a packet pushed back whose address is a known connection.
    Packet *Receive() override;

    // Drops the connection's reassembly buffer (a message half received is
    // lost), then closes it.
    void CloseConnection(SystemAddress systemAddress) override;
    SystemAddress HasCompletedConnectionAttempt() override;
    SystemAddress HasFailedConnectionAttempt() override;
    SystemAddress HasNewIncomingConnection() override;
    SystemAddress HasLostConnection() override;

    // The longest message a connection may announce (0, the default: any
    // 32-bit length). A sender that announces more is disconnected and
    // reported through HasLostConnection.
    void SetMaxMessageSize(uint32_t bytes);

  private:
    void PushNotificationsToQueues();
    void Reassemble(Packet *raw);
    Packet *ReturnOutgoingPacket();

    PacketizedTCPState *packetizedState;
};

} // namespace Kelvor
