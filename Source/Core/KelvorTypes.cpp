#include "KelvorTypes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "KelPlatform.h"
#include "SuperFastHash.h"

namespace Kelvor {

namespace {

// Network byte order by hand: the most significant byte is stored first,
// whatever the host's order.
uint16_t HostToNetwork16(uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    uint16_t stored;
    std::memcpy(&stored, bytes, sizeof(stored));
    return stored;
}

uint16_t NetworkToHost16(uint16_t stored) {
    unsigned char bytes[2];
    std::memcpy(bytes, &stored, sizeof(bytes));
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t OctetsToNetwork(const unsigned char octets[4]) {
    uint32_t stored;
    std::memcpy(&stored, octets, sizeof(stored));
    return stored;
}

void NetworkToOctets(uint32_t stored, unsigned char octets[4]) { std::memcpy(octets, &stored, 4); }

const unsigned char LOOPBACK_OCTETS[4] = {127, 0, 0, 1};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly four decimal octets of 1 to 3 digits, each at most 255, separated by
// single dots, and nothing else.
bool ParseDottedDecimal(const char *text, size_t length, uint32_t *stored) {
    unsigned char octets[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.') return false;
            ++i;
        }
        unsigned int value = 0;
        int digits = 0;
        while (i < length && IsDigit(text[i]) && digits < 3) {
            value = value * 10 + static_cast<unsigned int>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        octets[part] = static_cast<unsigned char>(value);
    }
    if (i != length) return false;
    *stored = OctetsToNetwork(octets);
    return true;
}

// Up to maxDigits decimal digits from text[0], no further than text[limit - 1].
// Returns the number of digits read; the value is reduced to 16 bits.
int ParsePortDigits(const char *text, size_t limit, int maxDigits, unsigned short *port) {
    uint64_t value = 0;
    int digits = 0;
    for (size_t i = 0; i < limit && digits < maxDigits && IsDigit(text[i]); ++i, ++digits)
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits > 0) *port = static_cast<unsigned short>(value & 0xFFFF);
    return digits;
}

bool StartsWithLocalhost(const char *str) {
    static const char name[] = "localhost";
    for (size_t i = 0; i < sizeof(name) - 1; ++i) {
        char c = str[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false; // also stops at the NUL of a shorter text
    }
    return true;
}

bool IsHostNameCharacter(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

// What may follow an address: nothing, or one delimiter character and
// either nothing or the port's digits.
bool EndsAfterAddress(const char *rest) {
    return rest[0] == 0 || rest[1] == 0 || IsDigit(rest[1]);
}

// Rotating per-thread text buffers: a returned text stays valid for the next
// seven calls of the same kind on the same thread. Each kind (address, GUID,
// target) has its own ring.
enum TextKind { ADDRESS_TEXT, GUID_TEXT, TARGET_TEXT };

template <TextKind KIND, size_t SIZE>
char *NextTextBuffer() {
    thread_local char buffers[8][SIZE];
    thread_local unsigned int next = 0;
    char *buffer = buffers[next];
    next = (next + 1) & 7;
    return buffer;
}

} // namespace

bool NonNumericHostString(const char *host) {
    if (host == nullptr) return false;
    for (; *host; ++host) {
        if ((*host >= 'g' && *host <= 'z') || (*host >= 'A' && *host <= 'Z')) return true;
    }
    return false;
}

// ---------------------------------------------------------------- SystemAddress

SystemAddress::SystemAddress(const char *str) : SystemAddress() { FromString(str, '|'); }

SystemAddress::SystemAddress(const char *str, unsigned short port) : SystemAddress() {
    FromStringExplicitPort(str, port);
}

uint32_t SystemAddress::ToInteger(const SystemAddress &sa) {
    uint32_t hash = SuperFastHashIncremental(reinterpret_cast<const char *>(&sa.address.port), 2, 2);
    return SuperFastHashIncremental(reinterpret_cast<const char *>(&sa.address.ip), 4, hash);
}

void SystemAddress::SetToLoopback() { SetToLoopback(4); }

void SystemAddress::SetToLoopback(unsigned char ipVersion) {
    if (ipVersion == 4) address.ip = OctetsToNetwork(LOOPBACK_OCTETS);
}

bool SystemAddress::IsLoopback() const {
    return GetIPVersion() == 4 && (address.ip == 0 || address.ip == OctetsToNetwork(LOOPBACK_OCTETS));
}

bool SystemAddress::IsLANAddress() const {
    unsigned char octets[4];
    NetworkToOctets(address.ip, octets);
    return octets[0] == 10 || octets[0] == 192;
}

const char *SystemAddress::ToString(bool writePort, char portDelimiter) const {
    char *buffer = NextTextBuffer<ADDRESS_TEXT, TEXT_SIZE>();
    ToString(writePort, buffer, portDelimiter);
    return buffer;
}

void SystemAddress::ToString(bool writePort, char *dest, char portDelimiter) const {
    if (*this == UNASSIGNED_SYSTEM_ADDRESS) {
        std::snprintf(dest, TEXT_SIZE, "UNASSIGNED_SYSTEM_ADDRESS");
        return;
    }
    unsigned char octets[4];
    NetworkToOctets(address.ip, octets);
    if (writePort) {
        std::snprintf(dest, TEXT_SIZE, "%u.%u.%u.%u%c%u", octets[0], octets[1], octets[2], octets[3], portDelimiter,
                      static_cast<unsigned int>(GetPort()));
    } else {
        std::snprintf(dest, TEXT_SIZE, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    }
}

bool SystemAddress::FromString(const char *str, char portDelimiter, int ipVersion) {
    (void)portDelimiter; // the character after the address is skipped whatever it is
    (void)ipVersion;
    if (str == nullptr) {
        *this = UNASSIGNED_SYSTEM_ADDRESS;
        return false;
    }

    if (NonNumericHostString(str)) {
        // Exactly "localhost", then nothing or the delimiter and the port: a
        // longer name ("localhost.example.org") is resolved like any other.
        if (StartsWithLocalhost(str) && !IsHostNameCharacter(str[9]) && EndsAfterAddress(str + 9)) {
            address.ip = OctetsToNetwork(LOOPBACK_OCTETS);
            unsigned short port = 0;
            // The character after the name is the delimiter; digits after it are the port.
            if (str[9] != 0 && ParsePortDigits(str + 10, static_cast<size_t>(-1), 10, &port) > 0)
                SetPortHostOrder(port);
            return true;
        }
        uint32_t resolved = 0;
        if (!Platform::ResolveHostIPv4(str, &resolved)) {
            *this = UNASSIGNED_SYSTEM_ADDRESS;
            return false;
        }
        address.ip = resolved;
        return true;
    }

    // Numeric form: the address part is the leading run of digits and dots
    // (at most 22 characters); if at least two characters follow, the first
    // of them is the delimiter and up to 10 digits after it are the port,
    // looking no further than the 32nd character.
    const size_t ADDRESS_LIMIT = 22, PORT_DIGITS = 10, SCAN_LIMIT = 32;
    size_t addressLength = 0;
    while (addressLength < ADDRESS_LIMIT && (IsDigit(str[addressLength]) || str[addressLength] == '.'))
        ++addressLength;

    unsigned short port = 0;
    bool havePort = false;
    if (str[addressLength] != 0 && str[addressLength + 1] != 0) {
        const size_t portStart = addressLength + 1;
        havePort = ParsePortDigits(str + portStart, SCAN_LIMIT - portStart, PORT_DIGITS, &port) > 0;
    }

    // Only a dotted quad is an address: no text ("cafe", "") and no
    // trailing letters after it.
    uint32_t parsed = 0;
    if (addressLength == 0 || !EndsAfterAddress(str + addressLength) ||
        !ParseDottedDecimal(str, addressLength, &parsed)) {
        *this = UNASSIGNED_SYSTEM_ADDRESS;
        return false;
    }
    address.ip = parsed;
    if (havePort) SetPortHostOrder(port);
    return true;
}

bool SystemAddress::FromStringExplicitPort(const char *str, unsigned short port, int ipVersion) {
    if (!FromString(str, 0, ipVersion)) {
        *this = UNASSIGNED_SYSTEM_ADDRESS;
        return false;
    }
    SetPortHostOrder(port);
    return true;
}

unsigned short SystemAddress::GetPort() const { return NetworkToHost16(address.port); }

void SystemAddress::SetPortHostOrder(unsigned short port) {
    address.port = HostToNetwork16(port);
    hostOrderPort = port;
}

void SystemAddress::SetPortNetworkOrder(unsigned short port) {
    address.port = port;
    hostOrderPort = NetworkToHost16(port);
}

bool SystemAddress::operator<(const SystemAddress &other) const {
    unsigned char a[2], b[2];
    std::memcpy(a, &address.port, 2);
    std::memcpy(b, &other.address.port, 2);
    const unsigned int portA = a[0] | (a[1] << 8), portB = b[0] | (b[1] << 8);
    if (portA != portB) return portA < portB;

    unsigned char x[4], y[4];
    NetworkToOctets(address.ip, x);
    NetworkToOctets(other.address.ip, y);
    for (int i = 3; i >= 0; --i) {
        if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
}

// ---------------------------------------------------------------- KelvorGUID

const char *KelvorGUID::ToString() const {
    char *buffer = NextTextBuffer<GUID_TEXT, TEXT_SIZE>();
    ToString(buffer);
    return buffer;
}

void KelvorGUID::ToString(char *dest) const {
    if (value == UNASSIGNED_VALUE)
        std::snprintf(dest, TEXT_SIZE, "UNASSIGNED_KELVOR_GUID");
    else
        std::snprintf(dest, TEXT_SIZE, "%" PRIu64, value);
}

bool KelvorGUID::FromString(const char *str) {
    if (str == nullptr) return false;
    uint64_t parsed = 0;
    for (; IsDigit(*str); ++str) {
        const uint64_t digit = static_cast<uint64_t>(*str - '0');
        if (parsed > (UNASSIGNED_VALUE - digit) / 10) {
            parsed = UNASSIGNED_VALUE; // saturate like the C library's conversion
            break;
        }
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

// ---------------------------------------------------------------- AddressOrGUID

AddressOrGUID::AddressOrGUID(const Packet *packet) {
    if (packet != nullptr) {
        guid = packet->guid;
        systemAddress = packet->systemAddress;
    }
}

uint32_t AddressOrGUID::ToInteger(const AddressOrGUID &aog) {
    if (aog.guid != UNASSIGNED_KELVOR_GUID) return KelvorGUID::ToUint32(aog.guid);
    return SystemAddress::ToInteger(aog.systemAddress);
}

const char *AddressOrGUID::ToString(bool writePort) const {
    char *buffer = NextTextBuffer<TARGET_TEXT, KelvorGUID::TEXT_SIZE>();
    ToString(writePort, buffer);
    return buffer;
}

void AddressOrGUID::ToString(bool writePort, char *dest) const {
    if (guid != UNASSIGNED_KELVOR_GUID)
        guid.ToString(dest);
    else
        systemAddress.ToString(writePort, dest, '|');
}

} // namespace Kelvor
