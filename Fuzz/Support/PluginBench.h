// What the plugin fuzzers that need a connected peer share: a polling peer
// with two sockets, connected through its second socket to a stand-in
// server peer in the same process, while every datagram its plugins send
// through the first socket is counted and dropped instead of reaching the
// network; four senders packets can claim to come from (the server first);
// and the delivery of fuzzed bytes to one plugin as a received packet.
#pragma once

#include "BitStream.h"
#include "KelPeer.h"
#include "PluginInterface2.h"
#include "KelvorSocket2.h"

#include <cstddef>

namespace KelvorFuzz {

// Stands for the network behind the peer's first socket.
class DroppingTransport : public Kelvor::SocketLayerOverride {
  public:
    int SendTo(const char *, int length, const Kelvor::SystemAddress &) override {
        ++sent;
        return length;
    }
    int RecvFrom(char[Kelvor::MAXIMUM_MTU_SIZE], Kelvor::SystemAddress *, bool) override { return 0; }
    unsigned long sent = 0;
};

struct PluginBench {
    static const int SENDERS = 4;

    Kelvor::KelPeer *peer = nullptr;
    Kelvor::KelPeer *server = nullptr;
    DroppingTransport *transport = nullptr;
    Kelvor::BitStream *updateStream = nullptr;
    Kelvor::SystemAddress senders[SENDERS];
    Kelvor::KelvorGUID guids[SENDERS];

    // Starts both peers and connects them; traps when that fails.
    void Start();
    // One update cycle of each peer, whatever they received dropped.
    void Cycle();
    // Hands data to plugin as if it had arrived from senders[sender].
    void Deliver(Kelvor::PluginInterface2 *plugin, const unsigned char *data, size_t size, int sender,
                 bool generatedLocally, unsigned char socketIndex = 0) const;
};

} // namespace KelvorFuzz
