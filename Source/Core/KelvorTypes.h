// The small value types that every part of the library passes around: the
// IPv4 endpoint SystemAddress, the peer identifier KelvorGUID, the either-or
// target AddressOrGUID, the received-message record Packet, and the sentinel
// values for "not assigned".
#pragma once

#include "KelvorExport.h"

#include <cstddef>
#include <cstdint>

#include "KelvorTime.h"

namespace Kelvor {

typedef unsigned char MessageID; // first byte of every message
typedef uint16_t SystemIndex;    // slot of a remote system in the peer's table
typedef uint32_t BitSize_t;      // counts of bits
typedef uint64_t NetworkID;      // identifier of a replicated object

const SystemIndex UNASSIGNED_PLAYER_INDEX = 65535;
const NetworkID UNASSIGNED_NETWORK_ID = 0xFFFFFFFFFFFFFFFFull;

// True when host contains a letter 'g'..'z' or 'A'..'Z': such a text is a host
// name; anything else (digits, dots, 'a'..'f', ':') is a numeric address.
KELVOR_API bool NonNumericHostString(const char *host);

// The IPv4 socket address in the operating system's layout (16 bytes), kept
// here without including any system header. Port and address are stored in
// network byte order, exactly as the platform layer hands them over.
struct IPv4SocketAddress {
    static constexpr uint16_t FAMILY_IPV4 = 2;

    uint16_t family;       // always FAMILY_IPV4
    uint16_t port;         // network byte order
    uint32_t ip;           // network byte order
    unsigned char zero[8]; // always zero
};

// An IPv4 endpoint. 20 bytes, copied by value everywhere. Equality, order and
// hash look at the stored address and port only: hostOrderPort is a debugging
// copy and systemIndex is bookkeeping of the peer.
struct KELVOR_API SystemAddress {
    // Longest text form ("UNASSIGNED_SYSTEM_ADDRESS", or
    // "255.255.255.255|65535") plus its NUL fits this many characters.
    static constexpr size_t TEXT_SIZE = 28;

    IPv4SocketAddress address;
    uint16_t hostOrderPort;  // the port in host order, for debuggers and logs
    SystemIndex systemIndex; // the owner's slot when the address came from the peer, else 65535

    // 0.0.0.0 port 0: equal to UNASSIGNED_SYSTEM_ADDRESS.
    constexpr SystemAddress()
        : address{IPv4SocketAddress::FAMILY_IPV4, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, hostOrderPort(0),
          systemIndex(UNASSIGNED_PLAYER_INDEX) {}
    // Port 0, then FromString(str, '|').
    explicit SystemAddress(const char *str);
    // FromStringExplicitPort(str, port).
    SystemAddress(const char *str, unsigned short port);

    // Serialized size in a BitStream: version byte, 4 address bytes, 2 port bytes.
    static unsigned int size() { return 7; }
    // Hash of the stored port and address bytes.
    static uint32_t ToInteger(const SystemAddress &sa);

    unsigned char GetIPVersion() const { return address.family == IPv4SocketAddress::FAMILY_IPV4 ? 4 : 6; }
    unsigned int GetIPPROTO() const { return 0; }

    // 127.0.0.1; the port stays. Only version 4 exists: other versions change nothing.
    void SetToLoopback();
    void SetToLoopback(unsigned char ipVersion);
    bool IsLoopback() const;   // 127.0.0.1 or 0.0.0.0
    bool IsLANAddress() const; // first octet 10 or 192

    // Text form: "UNASSIGNED_SYSTEM_ADDRESS" for the unassigned address (never
    // with a port), else dotted decimal, then the delimiter and the port when
    // writePort is set. The first form returns one of eight rotating
    // thread-local buffers: each result stays valid for the next seven calls
    // on the same thread. dest must hold TEXT_SIZE characters.
    const char *ToString(bool writePort = true, char portDelimiter = '|') const;
    void ToString(bool writePort, char *dest, char portDelimiter = '|') const;

    // Parses "a.b.c.d", "a.b.c.d<delimiter>port", "localhost[<delimiter>port]"
    // or a host name (resolved to its first IPv4 address; the port stays).
    // Missing parts leave their field unchanged. Returns false, leaving the
    // address UNASSIGNED_SYSTEM_ADDRESS, when the text is null, a host name
    // does not resolve, or the dotted-decimal part is malformed.
    // ipVersion is ignored.
    bool FromString(const char *str, char portDelimiter = '|', int ipVersion = 0);
    // Parses str without a port, then sets port. On failure the address is
    // UNASSIGNED_SYSTEM_ADDRESS and the result false.
    bool FromStringExplicitPort(const char *str, unsigned short port, int ipVersion = 0);

    unsigned short GetPort() const;
    unsigned short GetPortNetworkOrder() const { return address.port; }
    void SetPortHostOrder(unsigned short port);
    void SetPortNetworkOrder(unsigned short port);
    void CopyPort(const SystemAddress &other) {
        address.port = other.address.port;
        hostOrderPort = other.hostOrderPort;
    }

    bool EqualsExcludingPort(const SystemAddress &other) const {
        return address.family == IPv4SocketAddress::FAMILY_IPV4 && address.ip == other.address.ip;
    }
    bool operator==(const SystemAddress &other) const {
        return address.port == other.address.port && EqualsExcludingPort(other);
    }
    bool operator!=(const SystemAddress &other) const { return !(*this == other); }
    // Total order consistent with ==: the stored port bytes, then the stored
    // address bytes, each read as a little-endian number.
    bool operator<(const SystemAddress &other) const;
    bool operator>(const SystemAddress &other) const { return other < *this; }
};

static_assert(sizeof(IPv4SocketAddress) == 16, "the IPv4 socket address keeps the system layout");
static_assert(sizeof(SystemAddress) == 20, "SystemAddress is 20 bytes in memory");

// Identifies one peer instance for its lifetime. Compared by value only.
struct KELVOR_API KelvorGUID {
    static constexpr uint64_t UNASSIGNED_VALUE = 0xFFFFFFFFFFFFFFFFull;
    // "UNASSIGNED_KELVOR_GUID" or 20 decimal digits, plus the NUL.
    static constexpr size_t TEXT_SIZE = 64;

    uint64_t value;
    SystemIndex systemIndex; // the owner's slot when filled by the peer, else 65535

    constexpr KelvorGUID() : value(UNASSIGNED_VALUE), systemIndex(UNASSIGNED_PLAYER_INDEX) {}
    explicit constexpr KelvorGUID(uint64_t v) : value(v), systemIndex(UNASSIGNED_PLAYER_INDEX) {}

    static unsigned int size() { return 8; }
    // Upper 32 bits of value exclusive-or the lower 32 bits.
    static uint32_t ToUint32(const KelvorGUID &guid) {
        return static_cast<uint32_t>(guid.value >> 32) ^ static_cast<uint32_t>(guid.value);
    }

    // "UNASSIGNED_KELVOR_GUID" for the unassigned value, else value in
    // decimal. The first form returns one of eight rotating thread-local
    // buffers; dest must hold TEXT_SIZE characters.
    const char *ToString() const;
    void ToString(char *dest) const;
    // value = the leading decimal digits of str (none gives 0; a number too
    // large for 64 bits gives the unassigned value). False only for null,
    // which changes nothing.
    bool FromString(const char *str);

    bool operator==(const KelvorGUID &other) const { return value == other.value; }
    bool operator!=(const KelvorGUID &other) const { return value != other.value; }
    bool operator<(const KelvorGUID &other) const { return value < other.value; }
    bool operator>(const KelvorGUID &other) const { return value > other.value; }
};

inline constexpr SystemAddress UNASSIGNED_SYSTEM_ADDRESS{};
inline constexpr KelvorGUID UNASSIGNED_KELVOR_GUID{};

// One message handed to the application by the peer.
struct Packet {
    SystemAddress systemAddress; // the sender (loopback for messages to oneself)
    KelvorGUID guid;             // the sender's GUID
    uint32_t length;             // bytes in data
    BitSize_t bitSize;           // meaningful bits in data
    unsigned char *data;         // the message; data[0] is the MessageID (or ID_TIMESTAMP)
    // True: the record came from the peer's pool and data is a separate heap
    // block; false: record and data are one block.
    bool separateData;
    // True when the peer or a plugin made the packet up locally.
    bool generatedLocally;
    // For a packet made from an out-of-band datagram: the user connection
    // socket index of the peer's socket that received it, so that an answer
    // can leave through the same socket (a NAT that filters by port lets
    // only that one through). 0 for every other packet.
    unsigned int socketIndex = 0;
};

// A send or query target named by GUID or by address; a field not given
// holds its unassigned value. An assigned GUID takes precedence in text and
// hashing.
struct KELVOR_API AddressOrGUID {
    KelvorGUID guid;
    SystemAddress systemAddress;

    AddressOrGUID() = default;
    AddressOrGUID(const AddressOrGUID &other) = default;
    // The packet's sender; a null packet gives an undefined target.
    AddressOrGUID(const Packet *packet);
    AddressOrGUID(const KelvorGUID &g) : guid(g) {}
    AddressOrGUID(const SystemAddress &address) : systemAddress(address) {}

    AddressOrGUID &operator=(const AddressOrGUID &other) = default;
    AddressOrGUID &operator=(const SystemAddress &address) {
        guid = UNASSIGNED_KELVOR_GUID;
        systemAddress = address;
        return *this;
    }

    bool IsUndefined() const { return guid == UNASSIGNED_KELVOR_GUID && systemAddress == UNASSIGNED_SYSTEM_ADDRESS; }

    // KelvorGUID::ToUint32 of an assigned GUID, else SystemAddress::ToInteger.
    static uint32_t ToInteger(const AddressOrGUID &aog);

    // The GUID's text when assigned, else the address text with '|'. dest
    // must hold KelvorGUID::TEXT_SIZE characters.
    const char *ToString(bool writePort = true) const;
    void ToString(bool writePort, char *dest) const;

    // Same target: both name the same assigned GUID, or the same assigned
    // address. Two undefined targets are not equal.
    bool operator==(const AddressOrGUID &other) const {
        return (guid != UNASSIGNED_KELVOR_GUID && guid == other.guid) ||
               (systemAddress != UNASSIGNED_SYSTEM_ADDRESS && systemAddress == other.systemAddress);
    }
};

} // namespace Kelvor
