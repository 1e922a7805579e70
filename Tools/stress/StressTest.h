// Many clients in one process against one echoing server, over loopback,
// round after round: connect all, exchange numbered messages for a while,
// disconnect all, then check that nothing was lost and no connection slot
// is still held on either side.
#pragma once

#include "EchoMessage.h"
#include "KelPeerInterface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KelvorStress {

struct StressSettings {
    unsigned clients = 200;
    unsigned rounds = 3;
    unsigned seconds = 2;
};

struct RoundResult {
    unsigned connected = 0;
    double connectSeconds = 0;
    uint64_t messagesEchoed = 0;
    uint64_t bytesEchoed = 0;
    uint64_t messagesMissing = 0; // sent reliably, never echoed
    uint64_t messagesWrong = 0;   // echoed, but not intact or out of order
    unsigned disconnected = 0;    // clients that saw their disconnection confirmed
    unsigned serverSawDisconnected = 0;
    unsigned connectionsLeft = 0; // the server's NumberOfConnections afterwards
    unsigned slotsNotClosed = 0;  // client/server pairs whose link is not NONE or CLOSED
    std::vector<std::string> problems;

    bool Passed() const { return problems.empty(); }
};

class StressTest {
  public:
    explicit StressTest(const StressSettings &settings);
    ~StressTest();
    StressTest(const StressTest &) = delete;
    StressTest &operator=(const StressTest &) = delete;

    // Starts the server and every client; false (with a line) on failure.
    bool Start();
    RoundResult RunRound();

  private:
    struct Client {
        Kelvor::KelPeerInterface *peer = nullptr;
        bool connected = false;
        bool disconnected = false;
        uint32_t sent = 0;
        uint32_t received = 0;
        Kelvor::TimeMS lastEcho = 0;
    };

    void Connect(RoundResult &result);
    void Exchange(RoundResult &result);
    void Disconnect(RoundResult &result);
    void CheckSlots(RoundResult &result);

    // One pass over every peer's received packets. True when anything came.
    bool Pump(RoundResult &result, bool keepSending);
    void SendDue(Client &client);
    void OnServerPacket(const Kelvor::Packet *packet, RoundResult &result);
    void OnClientPacket(Client &client, const Kelvor::Packet *packet, RoundResult &result);

    StressSettings settings;
    KelvorTool::MessageSizes sizes;
    Kelvor::KelPeerInterface *server = nullptr;
    Kelvor::SystemAddress serverAddress;
    std::vector<Client> clients;
    std::vector<unsigned char> message;
    unsigned serverIncoming = 0;
    unsigned serverDisconnected = 0;
};

} // namespace KelvorStress
