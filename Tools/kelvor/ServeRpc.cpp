// kelvor serve --rpc: answers remote procedure calls (kelvor call) with a
// few functions to try, and prints one line per call.
#include "Printing.h"
#include "ServeRole.h"

#include "BitStream.h"
#include "KelString.h"
#include "RPC4.h"

#include <cstdint>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Each handler reports one line per call through this. The detail follows the address directly, so
// callers supply their own leading ": ".
void Announce(const char *name, const Packet *packet, const std::string &detail = std::string()) {
    Line("rpc %s from %s%s", name, AddressText(packet->systemAddress).c_str(), detail.c_str());
}

// Blocking: answers with its parameter bytes.
void Echo(BitStream *parameters, BitStream *returnData, Packet *packet) {
    // Counted in whole bytes, so 20 unread bits print as 2 bytes, while the Write below is given
    // the full bit count.
    Announce("echo", packet, ": " + std::to_string(parameters->GetNumberOfUnreadBits() / 8) + " bytes");
    returnData->Write(parameters, parameters->GetNumberOfUnreadBits());
}

// Blocking: two big-endian 32-bit integers; answers with their sum (which
// wraps around as 32-bit arithmetic does).
void Add(BitStream *parameters, BitStream *returnData, Packet *packet) {
    int32_t a = 0, b = 0;
    // When a is missing, b is not read at all. Either way returnData stays untouched and the
    // function returns without a result.
    if (!parameters->Read(a) || !parameters->Read(b)) {
        Announce("add", packet, ": needs two integers, answered with nothing");
        return;
    }
    // Signed overflow is undefined in C++, so the sum is taken unsigned and cast back: 2147483647
    // + 1 becomes -2147483648.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    Announce("add", packet, ": " + std::to_string(a) + " + " + std::to_string(b) + " = " + std::to_string(sum));
    returnData->Write(sum);
}

// Plain: prints its text (KelString's plain form).
void Print(BitStream *parameters, Packet *packet) {
    KelString text;
    if (!parameters->Read(text)) {
        Announce("print", packet, ": no text");
        return;
    }
    // The text comes from the remote caller, so it passes through Printable before it is shown,
    // with its length given explicitly.
    Announce("print", packet,
             ": \"" + Printable(reinterpret_cast<const unsigned char *>(text.C_String()), text.GetLength()) + "\"");
}

// A slot of the signal hello.
void Hello(BitStream *, Packet *packet) { Announce("hello", packet); }

class RpcRole : public ServeRole {
  public:
    // Acts only if Stop has not already destroyed the plugin; Stop nulls the pointer, so it is not
    // freed twice.
    ~RpcRole() override {
        if (rpc != nullptr) RPC4::DestroyInstance(rpc);
    }

    bool Wanted(Options &options, std::string *) override { return options.Has("rpc"); }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        rpc = RPC4::GetInstance();
        // The chain ends at the first failure, so nothing is registered on a null instance. An
        // instance whose registration failed stays in rpc, unattached, for later release.
        if (rpc == nullptr || !rpc->RegisterBlockingFunction("echo", Echo) ||
            !rpc->RegisterBlockingFunction("add", Add) || !rpc->RegisterFunction("print", Print)) {
            *error = "cannot set up remote procedure calls";
            return false;
        }
        rpc->RegisterSlot("hello", Hello, 0);
        // Attached last, once the names are registered, so the peer does not get a half set up
        // plugin.
        peer->AttachPlugin(rpc);
        return true;
    }

    void Started(KelPeerInterface *) override {
        Line("answering remote calls: echo and add (blocking), print, and the signal hello");
    }

    void Stop(KelPeerInterface *peer) override {
        if (rpc == nullptr) return;
        // Detach comes before destroy, or the peer would be left with a pointer to a freed plugin.
        peer->DetachPlugin(rpc);
        RPC4::DestroyInstance(rpc);
        rpc = nullptr;
    }

  private:
    RPC4 *rpc = nullptr;
};

// rpc stands in the second list because it is a switch without a value; options that take one,
// such as --share DIR, go in the first.
const ServeRoleRegistration registration({"[--rpc]",
                                          "answer remote procedure calls (try them with kelvor call): blocking\n"
                                          "echo (returns its parameter bytes) and add (two big-endian 32-bit\n"
                                          "integers, returns their sum), plain print (prints its text) and the\n"
                                          "signal hello; prints \"rpc NAME from IP:PORT\" for each call",
                                          {},
                                          {"rpc"},
                                          [] { return std::unique_ptr<ServeRole>(new RpcRole); }});

} // namespace

} // namespace KelvorTool
