// What the internet clients read from servers: SMTP replies, the answers and
// check pages of a dynamic-DNS service, and REST replies with the
// operations they finish. The first byte chooses which, the second seeds how
// the rest is cut into reads (and, for REST, which connection each read
// comes from). However the bytes are cut, what is read must be what is read
// from them whole, every bound must hold, and no operation may finish twice.
#include "DynDNSAnswer.h"
#include "KelString.h"
#include "Rackspace.h"
#include "SmtpReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kelvor;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// Read sizes from 1 to 4 KiB, drawn from the seed.
std::vector<size_t> Cuts(uint8_t seed, size_t total) {
    std::vector<size_t> cuts;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < total;) {
        state = state * 1103515245u + 12345u;
        const size_t size = (state >> 8) % 3 == 0 ? 1 + (state >> 16) % 5 : 1 + (state >> 12) % 4096;
        cuts.push_back(size < total - at ? size : total - at);
        at += cuts.back();
    }
    return cuts;
}

struct Reply {
    int code;
    std::string text;
    bool operator==(const Reply &other) const { return code == other.code && text == other.text; }
};

// Takes every reply that is ready; true once the reader is garbled.
bool TakeReplies(SmtpReplyReader &reader, std::vector<Reply> *replies) {
    for (;;) {
        const SmtpReplyReader::Result result = reader.Next();
        if (result == SmtpReplyReader::REPLY_GARBLED) return true;
        if (result != SmtpReplyReader::REPLY_READY) return false;
        Require(reader.Code() >= 200 && reader.Code() <= 599);
        Require(reader.TextLength() >= 4 && reader.TextLength() <= SmtpReplyReader::MOST_REPLY_BYTES);
        Require(reader.Text()[reader.TextLength() - 1] == '\n');
        replies->push_back({reader.Code(), std::string(reader.Text(), reader.TextLength())});
        reader.Offers("STARTTLS");
        reader.Offers("AUTH", "PLAIN");
    }
}

void FuzzSmtpReplies(const uint8_t *data, size_t size, uint8_t seed) {
    static SmtpReplyReader whole, split;
    whole.Clear();
    split.Clear();
    std::vector<Reply> inOne, inPieces;
    whole.Add(reinterpret_cast<const char *>(data), size);
    const bool garbledWhole = TakeReplies(whole, &inOne);
    bool garbledSplit = false;
    size_t at = 0;
    for (size_t cut : Cuts(seed, size)) {
        split.Add(reinterpret_cast<const char *>(data + at), cut);
        at += cut;
        if ((garbledSplit = TakeReplies(split, &inPieces))) break;
    }
    // A reply that fits is read the same however it came; past the bound,
    // the two may stop at different replies.
    if (size <= SmtpReplyReader::MOST_REPLY_BYTES) {
        Require(garbledWhole == garbledSplit);
        Require(inOne == inPieces);
    }
}

// A decision on part of the text, before it is final, is the decision on
// the whole text.
void FuzzDynDNS(const uint8_t *data, size_t size, uint8_t seed) {
    const char *text = reinterpret_cast<const char *>(data);
    int finalCode = -1;
    char finalAddress[32], finalPage[32];
    Require(ReadUpdateAnswer(text, size, true, &finalCode, finalAddress, sizeof(finalAddress)));
    Require(DynDNSResultText(finalCode) != nullptr);
    Require(std::strlen(finalAddress) < 16);
    Require(ReadCheckPage(text, size, true, finalPage, sizeof(finalPage)));
    size_t at = 0;
    for (size_t cut : Cuts(seed, size)) {
        at += cut;
        int code = -1;
        char address[32], page[32];
        if (ReadUpdateAnswer(text, at, false, &code, address, sizeof(address))) {
            Require(code == finalCode);
            Require(std::strcmp(address, finalAddress) == 0);
        }
        if (ReadCheckPage(text, at, false, page, sizeof(page))) Require(std::strcmp(page, finalPage) == 0);
    }
}

// Counts each operation's results by its position in the list it started in.
class Results : public Rackspace2EventCallback {
  public:
    void OnAuthenticationResult(RackspaceEventType event, const char *reply) override { Got(event, reply); }
    void OnListServersResult(RackspaceEventType event, const char *reply) override { Got(event, reply); }
    void OnGetServerDetailsResult(RackspaceEventType event, const char *reply) override { Got(event, reply); }
    void OnDeleteImageResult(RackspaceEventType event, const char *reply) override { Got(event, reply); }
    void OnConnectionAttemptFailure(RackspaceOperationType, const char *) override { ++failures; }
    unsigned int finished = 0, failures = 0;

  private:
    void Got(RackspaceEventType event, const char *reply) {
        Require(event >= RET_Success_200 && event <= RET_Unknown_Failure);
        Require(std::strlen(reply) <= Rackspace::MOST_REPLY_BYTES);
        ++finished;
    }
};

// Operations in flight on three connections (two of them to the same
// address, told apart by their slot), an authentication among them, and two
// waiting for it. With no interface, the waiting ones fail to connect once
// the authentication succeeds.
class FuzzedRackspace : public Rackspace {
  public:
    FuzzedRackspace() {
        const SystemAddress a("127.0.0.1", 443), b("127.0.0.2", 443);
        const SystemAddress connections[3] = {WithSlot(a, 0), WithSlot(a, 1), WithSlot(b, 2)};
        const RackspaceOperationType types[3] = {RO_CONNECT_AND_AUTHENTICATE, RO_LIST_SERVERS, RO_GET_SERVER_DETAILS};
        for (int i = 0; i < 3; ++i) {
            RackspaceOperation operation;
            operation.type = types[i];
            operation.connectionAddress = connections[i];
            operations.Push(operation, _FILE_AND_LINE_);
        }
        for (int i = 0; i < 2; ++i) {
            RackspaceOperation pending;
            pending.type = RO_DELETE_IMAGE;
            pending.isPendingAuthentication = true;
            operations.Push(pending, _FILE_AND_LINE_);
        }
    }
    static SystemAddress WithSlot(SystemAddress address, SystemIndex slot) {
        address.systemIndex = slot;
        return address;
    }
    SystemAddress Connection(unsigned int which) const {
        const SystemAddress a("127.0.0.1", 443), b("127.0.0.2", 443);
        return which == 0 ? WithSlot(a, 0) : which == 1 ? WithSlot(a, 1) : which == 2 ? WithSlot(b, 2) : WithSlot(a, 9);
    }
};

void FuzzRestReplies(const uint8_t *data, size_t size, uint8_t seed) {
    FuzzedRackspace rackspace;
    Results results;
    rackspace.AddEventCallback(&results);
    std::vector<unsigned char> block;
    size_t at = 0;
    unsigned int which = seed;
    for (size_t cut : Cuts(seed, size)) {
        block.assign(data + at, data + at + cut);
        block.push_back(0);
        Packet packet = Packet();
        packet.data = block.data();
        packet.length = static_cast<unsigned int>(cut);
        packet.systemAddress = rackspace.Connection(which % 4);
        rackspace.OnReceive(&packet);
        at += cut;
        which = which * 5 + 3;
        // Now and then a connection closes in between.
        if ((which & 15) == 0) rackspace.OnClosedConnection(rackspace.Connection((which >> 4) % 4));
    }
    for (unsigned int i = 0; i < 4; ++i) rackspace.OnClosedConnection(rackspace.Connection(i));
    // Every operation in flight finished exactly once; the waiting ones
    // either still wait or were sent (and failed without an interface).
    Require(results.finished == 3);
    for (unsigned int i = 0; i < rackspace.GetOperationCount(); ++i)
        Require(rackspace.GetOperation(i).isPendingAuthentication);
    Require(rackspace.GetOperationCount() + results.failures == 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0] % 3, seed = data[1];
    data += 2;
    size -= 2;
    if (selector == 0)
        FuzzSmtpReplies(data, size, seed);
    else if (selector == 1)
        FuzzDynDNS(data, size, seed);
    else
        FuzzRestReplies(data, size, seed);
    return 0;
}
