/*
 * Picks connection requests out of incoming datagrams and keeps bounded records of them, of the
 * handshakes followed and of the refusals printed. Note and Take share one vector under a mutex,
 * so they may run on different threads; FollowedHandshakes and RefusalReports take no lock and
 * belong to one thread.
 */
#include "HandshakeWatch.h"

#include "GetTime.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// The offline message identifier every handshake datagram carries after its
// identifier byte (the protocol's own constant).
const unsigned char OFFLINE_MAGIC[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                         0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

} // namespace

bool IsConnectionRequest(const char *data, int length) {
    if (data == nullptr || length < 1 + static_cast<int>(sizeof(OFFLINE_MAGIC))) return false;
    const unsigned char id = static_cast<unsigned char>(data[0]);
    if (id != ID_OPEN_CONNECTION_REQUEST_1 && id != ID_OPEN_CONNECTION_REQUEST_2) return false;
    return std::memcmp(data + 1, OFFLINE_MAGIC, sizeof(OFFLINE_MAGIC)) == 0;
}

void HandshakeNotes::Note(const SystemAddress &sender, const char *data, int length) {
    if (!IsConnectionRequest(data, length)) return;
    std::lock_guard<std::mutex> hold(mutex);
    if (notes.size() < MAXIMUM_NOTES) notes.push_back({sender, static_cast<unsigned char>(data[0])});
}

std::vector<HandshakeNote> HandshakeNotes::Take() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<HandshakeNote> taken;
    // Swapping keeps the lock short and leaves an empty vector behind, so Note has room again.
    taken.swap(notes);
    return taken;
}

PendingHandshake *FollowedHandshakes::Follow(const std::string &key, const SystemAddress &address, TimeMS now) {
    auto found = followed.find(key);
    if (found == followed.end()) {
        if (followed.size() >= MAXIMUM_FOLLOWED) return nullptr;
        found = followed.emplace(key, PendingHandshake()).first;
        found->second.address = address;
        // Set at the first sight of a key and left alone by later requests. A clock reading of 0
        // is stored as 1, which keeps it apart from the field's default.
        found->second.firstSeen = now == 0 ? 1 : now;
    }
    // Map entries do not move when others are added, so the pointer holds until this key is
    // erased.
    return &found->second;
}

bool RefusalReports::ShouldReport(const std::string &key, const std::string &why, TimeMS now) {
    // A new reason for the same address is reported at once, even within the interval.
    auto found = last.find(key);
    if (found != last.end() && found->second.first == why && ElapsedMS(now, found->second.second) < INTERVAL_MS)
        return false;
    if (found == last.end() && last.size() >= MAXIMUM_REMEMBERED) {
        // Forget those past the interval, looking again only once the
        // oldest one left is past it too: a flood costs one pass per interval.
        if (!LessThanMS(now, nextForgetting)) {
            TimeMS oldest = now;
            for (auto it = last.begin(); it != last.end();) {
                if (ElapsedMS(now, it->second.second) >= INTERVAL_MS) {
                    it = last.erase(it);
                    continue;
                }
                if (LessThanMS(it->second.second, oldest)) oldest = it->second.second;
                ++it;
            }
            // With now at 20000 and entries of 15000, 16000 and 18000, the first is erased and the
            // next pass waits until 21000.
            nextForgetting = oldest + INTERVAL_MS;
        }
        // Still full: printed, but not remembered.
        if (last.size() >= MAXIMUM_REMEMBERED) return true;
    }
    last[key] = {why, now};
    return true;
}

} // namespace KelvorTool
