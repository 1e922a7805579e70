// The NAT tests speak the wire by hand: the byte forms of ports, times,
// addresses and GUIDs (most significant byte first; an address is its version
// byte 4, the inverted IPv4 bytes and the port), out-of-band datagrams, and
// the observer that records what a peer sends.
#pragma once

#include "InternalPacket.h"
#include "KelPeer.h"
#include "KelvorTypes.h"
#include "MessageIdentifiers.h"
#include "PluginInterface2.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace NatTest {

typedef std::vector<unsigned char> Bytes;

inline void AppendU16(Bytes &out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

inline void AppendU64(Bytes &out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

inline void AppendAddress(Bytes &out, const Kelvor::SystemAddress &address) {
    out.push_back(4);
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(&address.address.ip);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(~ip[i]));
    AppendU16(out, address.GetPort());
}

inline void AppendGuid(Bytes &out, const Kelvor::KelvorGUID &guid) { AppendU64(out, guid.value); }

inline uint16_t ReadU16(const unsigned char *data) { return static_cast<uint16_t>((data[0] << 8) | data[1]); }

// An out-of-band datagram in sender's name carrying payload.
inline Bytes OutOfBand(const Kelvor::KelvorGUID &sender, const Bytes &payload) {
    Bytes datagram{ID_OUT_OF_BAND_INTERNAL};
    AppendGuid(datagram, sender);
    datagram.insert(datagram.end(), Kelvor::OFFLINE_MESSAGE_DATA_ID, Kelvor::OFFLINE_MESSAGE_DATA_ID + 16);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

// What follows the out-of-band header, or nothing for another datagram.
inline Bytes OutOfBandPayload(const Bytes &datagram) {
    if (datagram.size() < 25 || datagram[0] != ID_OUT_OF_BAND_INTERNAL) return {};
    return Bytes(datagram.begin() + 25, datagram.end());
}

// The identifier of a message, behind its timestamp if it has one.
inline unsigned char MessageId(const Kelvor::Packet *packet) {
    if (packet->length > 9 && packet->data[0] == ID_TIMESTAMP) return packet->data[9];
    return packet->length > 0 ? packet->data[0] : 0;
}

// A clock the plugins under test read instead of the real one.
class TestClock {
  public:
    Kelvor::Time Now() const { return now.load(); }
    void Advance(Kelvor::Time milliseconds) { now += milliseconds; }

  private:
    std::atomic<Kelvor::Time> now{1000000};
};

// What a peer sends, seen by a plugin on the reliability-layer list: every
// offline datagram (on the thread that sends it, at the test clock's time)
// and every message its connections put on the wire.
class WireRecorder : public Kelvor::PluginInterface2 {
  public:
    struct Sent {
        Kelvor::Time time;
        Kelvor::SystemAddress to;
        Bytes bytes;
    };

    explicit WireRecorder(const TestClock *testClock = nullptr) : clock(testClock) {}

    bool UsesReliabilityLayer() const override { return true; }
    void OnDirectSocketSend(const char *data, Kelvor::BitSize_t bits, Kelvor::SystemAddress to) override {
        std::lock_guard<std::mutex> hold(mutex);
        datagrams.push_back({clock != nullptr ? clock->Now() : 0, to, Bytes(data, data + (bits + 7) / 8)});
    }
    void OnInternalPacket(Kelvor::InternalPacket *packet, unsigned, Kelvor::SystemAddress to, Kelvor::TimeMS,
                          int isSend) override {
        if (!isSend) return;
        std::lock_guard<std::mutex> hold(mutex);
        messages.push_back({0, to, Bytes(packet->data, packet->data + (packet->payloadBits + 7) / 8)});
    }

    std::vector<Sent> Datagrams() const {
        std::lock_guard<std::mutex> hold(mutex);
        return datagrams;
    }
    std::vector<Sent> Messages() const {
        std::lock_guard<std::mutex> hold(mutex);
        return messages;
    }

  private:
    const TestClock *clock;
    mutable std::mutex mutex;
    std::vector<Sent> datagrams;
    std::vector<Sent> messages;
};

} // namespace NatTest
