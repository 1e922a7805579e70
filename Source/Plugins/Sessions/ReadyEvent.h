// Lets a group of systems agree that all of them are ready for something
// (every player has loaded the level). The application numbers its events.
// For each event a system keeps its own state and a wait list of the other
// systems whose state matters; the systems exchange their states, and an
// event is complete on a system when it and everyone on its wait list are
// ready and each of them knows the others are. An event can also be forced
// complete, which the systems on the wait list follow.
//
// Only systems on an event's wait list change anything about it here: a
// state or a forcing from anyone else is ignored.
#pragma once

#include "DS_OrderedList.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

namespace Kelvor {

// What a system on a wait list last reported.
enum RemoteReadyStatus {
    READY_NOT_IN_LIST = 0,
    READY_WAITING = 1,      // unset
    READY_SET = 2,          // set
    READY_ALL_SET = 3,      // all set
    READY_UNKNOWN_EVENT = 4 // no such event
};

class KELVOR_API ReadyEvent : public PluginInterface2 {
  public:
    // Every ready message: the identifier byte and the 32-bit event number.
    static constexpr unsigned int MESSAGE_BYTES = 5;

    struct RemoteSystem {
        unsigned char lastSentStatus;     // the state byte last sent to it
        unsigned char lastReceivedStatus; // the state byte last received from it
        KelvorGUID guid;
    };
    static int RemoteSystemCompByGuid(const KelvorGUID &key, const RemoteSystem &data);

    struct ReadyEventNode {
        int eventId;
        // ID_READY_EVENT_UNSET, _SET, _ALL_SET or _FORCE_ALL_SET.
        unsigned char eventStatus;
        DataStructures::OrderedList<KelvorGUID, RemoteSystem, RemoteSystemCompByGuid> waitList;
    };
    static int ReadyEventNodeComp(const int &key, ReadyEventNode *const &data);

    static ReadyEvent *GetInstance();
    static void DestroyInstance(ReadyEvent *instance);

    ReadyEvent();
    ~ReadyEvent() override;

    // Changes this system's state, creating the event if needed. False when
    // the state would not change or the event was forced.
    bool SetEvent(int eventId, bool isReady);
    // Completes the event here and on every system on its wait list.
    void ForceCompletion(int eventId);
    bool DeleteEvent(int eventId);
    // Set or all set (a forced event is neither).
    bool IsEventSet(int eventId) const;
    // Forced, or all set with everyone on the wait list all set too.
    bool IsEventCompleted(int eventId) const;
    // Some but not every system on the wait list reported all set.
    bool IsEventCompletionProcessing(int eventId) const;
    bool HasEvent(int eventId) const;
    unsigned int GetEventListSize() const { return readyEventNodeList.Size(); }
    // The event number at that place of the list (0 beyond its end).
    int GetEventAtIndex(unsigned int index) const;

    // Adds a system, or with the unassigned GUID every connected system,
    // and asks each added system for its state. True when any was added.
    bool AddToWaitList(int eventId, KelvorGUID guid);
    // Removes a system (with the unassigned GUID: all of them, and false).
    bool RemoveFromWaitList(int eventId, KelvorGUID guid);
    bool IsInWaitList(int eventId, KelvorGUID guid) const;
    unsigned int GetRemoteWaitListSize(int eventId) const;
    KelvorGUID GetFromWaitListAtIndex(int eventId, unsigned int index) const;
    RemoteReadyStatus GetReadyStatus(int eventId, KelvorGUID guid) const;
    // The ordering channel of every message sent (0 by default).
    void SetSendChannel(unsigned char newChannel) { channel = newChannel; }

    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnKelPeerShutdown() override;

  protected:
    // Runs whenever an event becomes complete; delivers nothing itself.
    virtual void PushCompletionPacket(int eventId) { (void)eventId; }

    void Clear();
    int EventIndex(int eventId) const;
    int WaitListIndex(const ReadyEventNode *node, KelvorGUID guid) const;
    unsigned int CreateEventNode(int eventId, unsigned char status);
    bool SetEventByIndex(unsigned int index, bool isReady);
    bool IsEventCompletedByIndex(unsigned int index) const;
    void UpdateReadyStatus(unsigned int index);
    void BroadcastReadyUpdate(unsigned int index, bool force);
    void SendReadyUpdate(unsigned int index, unsigned int waitListIndex, bool force);
    void SendReadyStateQuery(int eventId, KelvorGUID guid);
    bool AddToWaitListInternal(unsigned int index, KelvorGUID guid);
    void OnReadyEventStatus(unsigned char status, int eventId, KelvorGUID sender);
    void OnReadyEventQuery(int eventId, KelvorGUID sender);
    void OnReadyEventForceAllSet(int eventId, KelvorGUID sender);

    DataStructures::OrderedList<int, ReadyEventNode *, ReadyEventNodeComp> readyEventNodeList;
    unsigned char channel;
};

} // namespace Kelvor
