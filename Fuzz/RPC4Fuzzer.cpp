// Feeds every input, as one received packet, to an RPC4 that has a function
// of every kind registered (plain, blocking, slots, local callbacks), the
// functions reading their parameters in several ways. Without a peer the
// plugin's own answers (returns, remote errors) come straight back to it,
// so those are decoded too. Nothing may crash, read past the packet or
// leak, whatever arrives.
#include "BitStream.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "RPC4.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace Kelvor;

RPC4 *rpc = nullptr;

// Reads the parameters as a caller might: integers, a string in each form,
// then whatever is left.
void ReadEverything(BitStream *parameters) {
    int value = 0;
    parameters->Read(value);
    KelString text;
    parameters->Read(text);
    parameters->ReadCompressed(text);
    unsigned char rest[64];
    const BitSize_t unread = parameters->GetNumberOfUnreadBits();
    parameters->ReadBits(rest, unread < 512 ? unread : 512);
}

void Plain(BitStream *parameters, Packet *) { ReadEverything(parameters); }

void Echo(BitStream *parameters, BitStream *returnData, Packet *) {
    returnData->Write(parameters, parameters->GetNumberOfUnreadBits());
}

void Blocking(BitStream *parameters, BitStream *returnData, Packet *packet) {
    ReadEverything(parameters);
    returnData->Write(packet->length);
}

void Interrupting(BitStream *parameters, Packet *) {
    ReadEverything(parameters);
    rpc->InterruptSignal();
}

void SignalAgain(BitStream *, Packet *) {
    // A signal from inside a slot, dispatched locally too (once: the
    // second one finds no slot of its name).
    rpc->Signal("inner", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, true, true);
}

void Setup() {
    rpc = RPC4::GetInstance();
    for (const char *name : {"abc", "", "x"}) {
        rpc->RegisterFunction(name, Plain);
        rpc->RegisterBlockingFunction(name, Blocking);
        rpc->RegisterSlot(name, Plain, 1);
        rpc->RegisterSlot(name, Interrupting, 0);
        rpc->RegisterSlot(name, Plain, -1);
    }
    rpc->RegisterBlockingFunction("echo", Echo);
    rpc->RegisterSlot("again", SignalAgain, 0);
    for (MessageID id : {static_cast<MessageID>(ID_RPC_REMOTE_ERROR), static_cast<MessageID>(ID_USER_PACKET_ENUM),
                         static_cast<MessageID>(0)}) {
        rpc->RegisterLocalCallback("abc", id);
        rpc->RegisterLocalCallback("not-a-function", id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (rpc == nullptr) Setup();
    if (size == 0) return 0;
    Packet *packet = rpc->AllocatePacketUnified(static_cast<unsigned int>(size));
    if (packet == nullptr) return 0;
    std::memcpy(packet->data, data, size);
    // Without a peer the plugin receives the packet and frees it.
    rpc->PushBackPacketUnified(packet, false);
    return 0;
}
