// What kelvor serve follows of the handshakes reaching it. The peer answers
// refusals (banned, full, wrong password) without telling the application,
// so the server notes the connection requests arriving (on the socket's
// receive thread) and follows the slots they lead to. Everything a remote
// system can make it keep is bounded: only datagrams that are requests as
// the protocol writes them (with the offline message identifier) are noted,
// and the handshakes followed and the refusals remembered have a ceiling, so
// a flood of spoofed sources costs neither memory nor time.
#pragma once

#include "KelvorTypes.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KelvorTool {

// Whether a datagram is a first or second connection request: its
// identifier, then the offline message identifier.
bool IsConnectionRequest(const char *data, int length);

struct HandshakeNote {
    Kelvor::SystemAddress sender;
    unsigned char id;
};

// Requests noted on the receive thread, taken by the server's loop.
class HandshakeNotes {
  public:
    // Bounds the notes a flood can queue between two polls.
    static constexpr size_t MAXIMUM_NOTES = 4096;
    // Notes the datagram when it is a connection request (and there is room).
    void Note(const Kelvor::SystemAddress &sender, const char *data, int length);
    std::vector<HandshakeNote> Take();

  private:
    std::mutex mutex;
    std::vector<HandshakeNote> notes;
};

// A handshake that has reached the server, followed until it connects or ends.
struct PendingHandshake {
    Kelvor::SystemAddress address;
    Kelvor::TimeMS firstSeen = 0;
    bool slotSeen = false;
    bool refusedPassword = false;
};

// The handshakes followed, by address text, at most MAXIMUM_FOLLOWED at once
// (one that comes beyond them is not followed; the peer still answers it).
class FollowedHandshakes {
  public:
    static constexpr size_t MAXIMUM_FOLLOWED = 1024;
    // The follow-up of this address, started when new; null when full.
    PendingHandshake *Follow(const std::string &key, const Kelvor::SystemAddress &address, Kelvor::TimeMS now);
    void Forget(const std::string &key) { followed.erase(key); }
    bool Empty() const { return followed.empty(); }
    size_t Size() const { return followed.size(); }
    std::map<std::string, PendingHandshake> &All() { return followed; }

  private:
    std::map<std::string, PendingHandshake> followed;
};

// The last refusal printed per address, so a client retrying until it hears
// the answer is reported once per interval; at most MAXIMUM_REMEMBERED are
// remembered (those past the interval are forgotten first).
class RefusalReports {
  public:
    static constexpr size_t MAXIMUM_REMEMBERED = 1024;
    static constexpr Kelvor::TimeMS INTERVAL_MS = 5000;
    // Whether to print this refusal now (and remembers it if so).
    bool ShouldReport(const std::string &key, const std::string &why, Kelvor::TimeMS now);
    size_t Size() const { return last.size(); }

  private:
    std::map<std::string, std::pair<std::string, Kelvor::TimeMS>> last;
    Kelvor::TimeMS nextForgetting = 0;
};

} // namespace KelvorTool
