// Remote procedure calls by name. Attach an RPC4 to a peer, register
// functions under text names, and other systems that run an RPC4 can call
// them over their connection:
//
//   plain functions      Call / CallLoopback run them, nobody waits;
//   blocking functions   CallBlocking sends the call and waits for the
//                        stream the function writes;
//   slots                several functions under one signal name, run by
//                        descending priority (then registration order)
//                        when a Signal arrives;
//   local callbacks      plain functions run whenever a packet with a given
//                        message identifier reaches this plugin.
//
// Every registered function receives the Packet that carried the call: any
// connected system may call any registered name with any parameters, so a
// function that does something sensitive checks packet->guid (or address)
// first. RPC4GlobalRegistration exposes a function on every RPC4 of the
// process; register sensitive functions on the one instance that needs them.
//
// Threads: the plugin has no locks. Registered functions run on the thread
// that calls the peer's Receive, and so does CallBlocking, which must be
// called from that thread (it calls Receive itself while it waits).
//
// Messages (ID_RPC_PLUGIN, then a sub-identifier):
//   call    0x4A 00, compressed name, blocking bit, [zero bits to a byte, parameters]
//   signal  0x4A 02, compressed name, [zero bits to a byte, parameters]
//   return  0x4A 01, the bits the blocking function wrote
//   error   0x49 00, the name's characters, a zero byte (ID_RPC_REMOTE_ERROR,
//           for the application: no function of that name is registered)
#pragma once

#include "BitStream.h"
#include "DS_Hash.h"
#include "DS_List.h"
#include "DS_OrderedList.h"
#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTime.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

// A plain function (also a slot or a local callback): its parameters, read
// from the start of the caller's parameter bits, and the packet that
// carried the call.
typedef void (*RPC4Function)(BitStream *parameters, Packet *packet);
// A blocking function writes its answer into returnData.
typedef void (*RPC4BlockingFunction)(BitStream *parameters, BitStream *returnData, Packet *packet);

// The byte after ID_RPC_PLUGIN.
enum RPC4Identifiers { RPC_SUB_CALL = 0, RPC_SUB_RETURN = 1, RPC_SUB_SIGNAL = 2 };

// The byte after ID_RPC_REMOTE_ERROR.
enum RPCErrorCodes { RPC_ERR_NOT_REGISTERED = 0 };

class KELVOR_API RPC4 : public PluginInterface2 {
  public:
    static RPC4 *GetInstance();
    static void DestroyInstance(RPC4 *instance);

    RPC4();
    ~RPC4() override;

    // ------------------------------------------------------------ registration

    // False when the name is already taken in that table (the function
    // registered first stays). The plain and blocking tables are separate.
    bool RegisterFunction(const char *uniqueID, RPC4Function functionPointer);
    bool RegisterBlockingFunction(const char *uniqueID, RPC4BlockingFunction functionPointer);
    // Adds a function to the signal's slots; the same function may be added
    // more than once. Larger priorities run first.
    void RegisterSlot(const char *sharedIdentifier, RPC4Function functionPointer, int callPriority);
    // Runs the plain function registered as uniqueID whenever a packet with
    // messageId passes this plugin (the packet still goes on).
    void RegisterLocalCallback(const char *uniqueID, MessageID messageId);

    bool UnregisterFunction(const char *uniqueID);
    bool UnregisterBlockingFunction(const char *uniqueID);
    // Removes every function of the signal.
    bool UnregisterSlot(const char *sharedIdentifier);
    // True only when the identifier's last name went: false when the
    // identifier or name is unknown, and also when other names remain.
    bool UnregisterLocalCallback(const char *uniqueID, MessageID messageId);

    DataStructures::HashIndex GetLocalSlotIndex(const char *sharedIdentifier);

    // ------------------------------------------------------------ calls

    // parameters may be null; when given, its read pointer is reset and all
    // its bits are sent.
    void Call(const char *uniqueID, BitStream *parameters, PacketPriority priority, PacketReliability reliability,
              char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast);
    // The call goes to the tail of this peer's own receive queue and runs
    // when Receive passes it through the plugins; an unknown name queues the
    // remote error instead.
    void CallLoopback(const char *uniqueID, BitStream *parameters);
    // Calls a blocking function on one connected system and waits for its
    // answer, which is copied into returnData (cleared first, may be null).
    // True only with the answer. False at once, with nothing sent, when this
    // plugin is not attached or the target is not connected; false when the
    // target reports the function as not registered, when its connection is
    // lost or closed, when the peer stops, or after the blocking time-out.
    //
    // While it waits, the peer's other packets pass through the plugins as
    // usual (incoming calls and signals run), and those that reach the
    // application are held and put back at the head of the receive queue
    // when the call returns, in the order they arrived.
    //
    // A function run during the wait may itself call CallBlocking: the waits
    // are kept in call order, and an answer from a system goes to the oldest
    // call waiting on that system, as the system answers calls in the order
    // they reach it (on one ordered channel). A call that timed out keeps
    // its place, so its late answer is dropped instead of being taken for
    // the answer of a later call.
    bool CallBlocking(const char *uniqueID, BitStream *parameters, PacketPriority priority,
                      PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                      BitStream *returnData);
    // Sends the signal; with invokeLocal also runs this plugin's own slots
    // for it, after the send.
    void Signal(const char *sharedIdentifier, BitStream *parameters, PacketPriority priority,
                PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                bool broadcast, bool invokeLocal);
    // From inside a slot: the remaining slots of this signal are not run.
    void InterruptSignal();

    // The longest CallBlocking waits, in milliseconds; 0 (the default)
    // waits until the answer, the error or the end of the connection.
    void SetBlockingTimeout(TimeMS milliseconds) { blockingTimeoutMS = milliseconds; }
    TimeMS GetBlockingTimeout() const { return blockingTimeoutMS; }

    // ------------------------------------------------------------ tables

    struct LocalSlotObject {
        uint32_t registrationCount;
        int callPriority;
        RPC4Function functionPointer;
    };
    // Higher priority first; equal priorities in registration order.
    static int LocalSlotObjectComp(const LocalSlotObject &key, const LocalSlotObject &data);

    struct LocalSlot {
        DataStructures::OrderedList<LocalSlotObject, LocalSlotObject, LocalSlotObjectComp> slotObjects;
    };

    struct LocalCallback {
        MessageID messageId;
        DataStructures::OrderedList<KelString, KelString, KelString::KelStringComp> functionNames;
    };
    static int LocalCallbackComp(const MessageID &key, LocalCallback *const &data);

  protected:
    void OnAttach() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason reason) override;

  private:
    static uint32_t HashName(const KelString &name) { return KelString::ToInteger(name); }

    // A CallBlocking that has been sent and not yet answered, in call order.
    struct PendingCall {
        enum State { WAITING, ANSWERED, FAILED, ABANDONED };
        AddressOrGUID target;
        KelString name;
        BitStream *returnData; // the caller's, while WAITING
        State state;
    };

    void WriteCall(BitStream &message, const char *name, BitStream *parameters, bool blocking) const;
    void WriteSignal(BitStream &message, const char *name, BitStream *parameters) const;

    void OnRpcMessage(Packet *packet);
    void OnCall(BitStream &reader, Packet *packet);
    void OnSignal(BitStream &reader, Packet *packet);
    void OnReturn(BitStream &reader, Packet *packet);
    void OnRemoteError(const Packet *packet);
    void RunLocalCallbacks(Packet *packet);
    void SendRemoteError(const char *name, const SystemAddress &to);
    void InvokeSignal(DataStructures::HashIndex slotIndex, BitStream *parameters, Packet *packet);

    void ApplyGlobalRegistrations();
    // The oldest call waiting on, or abandoned by, the system that sent the
    // packet; with name, only a call of that function.
    unsigned int FindPendingCall(const AddressOrGUID &from, const KelString *name) const;
    void RemovePendingCall(unsigned int index);
    void AbandonPendingCall(PendingCall *call);
    bool WaitForAnswer(KelPeerInterface *peer, PendingCall *call);
    void GiveBackHeldPackets(KelPeerInterface *peer);

    DataStructures::Hash<KelString, LocalSlot *, 256, HashName> slotTable;
    DataStructures::Hash<KelString, RPC4Function, 64, HashName> functionTable;
    DataStructures::Hash<KelString, RPC4BlockingFunction, 64, HashName> blockingFunctionTable;
    DataStructures::OrderedList<MessageID, LocalCallback *, LocalCallbackComp> messageCallbackTable;
    uint32_t slotRegistrationCounter;
    bool signalInterrupted;
    // Global registrations already applied to this instance.
    unsigned int globalRegistrationsApplied;

    DataStructures::List<PendingCall *> pendingCalls;
    // Packets that reached the application during the waits, in arrival
    // order; given back when the outermost wait ends.
    DataStructures::List<Packet *> heldPackets;
    unsigned int waitDepth;
    TimeMS blockingTimeoutMS;
};

// Registers a function with every RPC4 when it is attached to a peer, for
// registrations made at namespace scope before any instance exists. Each
// registration is applied once per instance.
class KELVOR_API RPC4GlobalRegistration {
  public:
    RPC4GlobalRegistration(const char *uniqueID, RPC4Function functionPointer);
    // A slot with this priority.
    RPC4GlobalRegistration(const char *uniqueID, RPC4Function functionPointer, int callPriority);
    RPC4GlobalRegistration(const char *uniqueID, RPC4BlockingFunction functionPointer);
    // A local callback: uniqueID runs for every packet with messageId.
    RPC4GlobalRegistration(const char *uniqueID, MessageID messageId);
};

} // namespace Kelvor
