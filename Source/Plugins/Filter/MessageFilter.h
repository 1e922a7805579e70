/// \file
/// A plugin that polices what remote systems may send. The application
/// defines numbered filter sets, each saying which message identifiers and
/// which remote procedure names (RPC4) are allowed and what happens to a
/// system that sends anything else or stays in the set too long, then puts
/// remote systems into sets, one set per system: by hand
/// (SetSystemFilterSet) or every new connection
/// (SetAutoAddNewConnectionsToFilter). Messages of a system in a set are
/// checked before the application or any plugin attached after this one
/// sees them; systems in no set are not filtered. Attach it ahead of the
/// plugins it protects.
///
/// It works on a KelPeer or on a TCPInterface (SetTCPInterface /
/// TCPInterface::AttachPlugin); banning exists only on a peer.
///
///   MessageFilter *filter = MessageFilter::GetInstance();
///   filter->SetAllowMessageID(true, ID_USER_PACKET_ENUM, ID_USER_PACKET_ENUM + 9, 0);
///   filter->SetAllowRPC4(true, "move", 0);
///   filter->SetActionOnDisallowedMessage(true, true, 60000, 0); // kick and ban for a minute
///   filter->SetAutoAddNewConnectionsToFilter(0);
///   peer->AttachPlugin(filter);
///
/// Identifiers 16 to 33 other than 25 and 27 always pass: they are the
/// peer's notices of connections and their ends (ID_CONNECTION_REQUEST_ACCEPTED
/// to ID_REMOTE_NEW_INCOMING_CONNECTION), which every later plugin must see.
/// The peer drops connected messages below 27 that come from the network, so
/// of these a remote system can send only 28 to 33 (ID_UNCONNECTED_PONG,
/// ID_ADVERTISE_SYSTEM, the connection graph's notices) past a filter: code
/// that acts on those checks who sent them.
///
/// A timestamped message (ID_TIMESTAMP, an 8-byte time, then its identifier)
/// is judged by the identifier after the time; one too short to hold it is
/// dropped when it comes from a filtered system. The callback is given the
/// first byte, ID_TIMESTAMP.
///
/// A system is found by the packet's GUID, then by its address: one put into
/// a set by address (say before it connected, or on a TCP interface) is
/// filtered as well as one put in by GUID. On a peer, an address given for a
/// connected system is turned into its GUID when it is put into a set.
///
/// Threads: every call, and every callback, runs on the thread that calls
/// the peer's (or TCP interface's) Receive. Callbacks may change the filter
/// (delete their set, move or remove the system): what the remaining steps
/// need is copied before a callback runs.
#pragma once

#include "DS_Hash.h"
#include "DS_OrderedList.h"
#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

namespace Kelvor {

/// Called for every disallowed message: the peer (null on a TCP interface),
/// the sender, its set, the user data given with the callback, and the
/// message's first byte (ID_TIMESTAMP for a timestamped message).
typedef void (*MessageFilterDisallowedCallback)(KelPeerInterface *peer, AddressOrGUID systemAddress, int filterSetID,
                                                void *userData, unsigned char messageID);
/// Called when a system's time in its set runs out.
typedef void (*MessageFilterTimeoutCallback)(KelPeerInterface *peer, AddressOrGUID systemAddress, int filterSetID,
                                             void *userData);

/// One filter set. A new set allows no identifier and no name, has no
/// callbacks, neither kicks nor bans, and has no time limit.
struct KELVOR_API FilterSet {
    FilterSet();

    bool banOnTimeout;            ///< ban a system whose time in the set runs out
    bool kickOnDisallowed;        ///< close the connection of a system that sends a disallowed message
    bool banOnDisallowed;         ///< ban a system that sends a disallowed message
    TimeMS disallowedBanTimeMS;   ///< ban duration for a disallowed message (0: for good)
    TimeMS timeoutBanTimeMS;      ///< ban duration when the time in the set runs out (0: for good)
    TimeMS maxTimeInSetMS;        ///< how long a system may stay in the set; 0 = forever
    MessageFilterDisallowedCallback disallowedCallback;
    void *disallowedUserData;
    MessageFilterTimeoutCallback timeoutCallback;
    void *timeoutUserData;
    int setID;
    bool allowed[256];            ///< by message identifier
    DataStructures::OrderedList<KelString, KelString> allowedRpcNames; ///< allowed procedure names
};

/// Orders the sets by ID.
KELVOR_API int FilterSetComp(const int &key, FilterSet *const &data);

/// A system in a set: the set, when it entered it, and who it is.
struct FilteredSystem {
    FilterSet *filter;
    Time timeEnteredThisSet; ///< GetTime() milliseconds, 64 bits: it never wraps
    AddressOrGUID system;    ///< its GUID and its address, as far as they are known
};

class KELVOR_API MessageFilter : public PluginInterface2 {
  public:
    /// Time limits are looked at every so often (every 2 s with this value).
    static constexpr Time EXAMINATION_DELAY_MS = 1000;

    static MessageFilter *GetInstance();
    static void DestroyInstance(MessageFilter *filter);

    MessageFilter();
    ~MessageFilter() override;

    // Every filterSetID argument below makes the set when it does not exist yet.

    /// Every later new connection (incoming or outgoing) not yet filtered
    /// goes into this set; a negative ID (the default) turns this off.
    void SetAutoAddNewConnectionsToFilter(int filterSetID);
    /// Allows (or disallows) every identifier from start to end inclusive;
    /// values are taken within 0 to 255.
    void SetAllowMessageID(bool allow, int messageIDStart, int messageIDEnd, int filterSetID);
    /// Allowing a procedure name also allows ID_RPC_PLUGIN. Disallowing
    /// removes the name; once no name is left, ID_RPC_PLUGIN is disallowed.
    /// Calls and signals are checked by name; an RPC4 return (the answer to
    /// a blocking call this side made) passes whenever ID_RPC_PLUGIN is
    /// allowed; a call whose name does not decode is disallowed.
    void SetAllowRPC4(bool allow, const char *uniqueID, int filterSetID);
    /// What a disallowed message does, after the callback: ban the sender's
    /// IP address for banTimeMS (0: for good; peers only), then close its
    /// connection (with a disconnection notice, ordering channel 0,
    /// PRIORITY_LOW; on a TCP interface the connection is closed).
    void SetActionOnDisallowedMessage(bool kickOnDisallowed, bool banOnDisallowed, TimeMS banTimeMS, int filterSetID);
    void SetDisallowedMessageCallback(int filterSetID, void *userData, MessageFilterDisallowedCallback callback);
    void SetTimeoutCallback(int filterSetID, void *userData, MessageFilterTimeoutCallback callback);
    /// A system may stay allowedTimeMS in the set (0 or less: forever); then
    /// the time-out callback runs, it is banned for banTimeMS when
    /// banOnExceed (peers only), its connection is closed and it leaves the
    /// filter. Limits are looked at every two seconds.
    void SetFilterMaxTime(int allowedTimeMS, bool banOnExceed, TimeMS banTimeMS, int filterSetID);

    /// Puts the system into the set, its time there starting now (also when
    /// it moves from another set or is put into the same one again); a
    /// negative ID stops filtering it.
    void SetSystemFilterSet(AddressOrGUID addressOrGUID, int filterSetID);
    /// The same, the time in the set starting at enteredAt (GetTime() milliseconds).
    void SetSystemFilterSet(AddressOrGUID addressOrGUID, int filterSetID, Time enteredAt);
    /// The system's set, or -1.
    int GetSystemFilterSet(AddressOrGUID addressOrGUID);
    /// Systems in the set; with -1, all filtered systems.
    unsigned GetSystemCount(int filterSetID) const;
    unsigned GetFilterSetCount() const;
    /// The ID of the set at this position of the list ordered by ID; -1 past its end.
    int GetFilterSetIDByIndex(unsigned index) const;
    /// Frees the set; the systems in it are no longer filtered.
    void DeleteFilterSet(int filterSetID);
    /// Stops filtering every system and frees every set.
    void Clear();

    /// Looks at the time limits (at most every two seconds).
    void Update() override;
    /// Update at the time given (GetTime() milliseconds).
    void UpdateAt(Time now);
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

  private:
    static constexpr unsigned int SYSTEM_BUCKETS = 2048;
    // Keys name a system either by GUID or, when no GUID is known, by
    // address: never both, so that equal keys always hash alike.
    typedef DataStructures::Hash<AddressOrGUID, FilteredSystem, SYSTEM_BUCKETS, AddressOrGUID::ToInteger> SystemTable;

    FilterSet *GetOrCreateFilterSet(int filterSetID);
    FilterSet *FindFilterSet(int filterSetID) const;
    // The system's record: by GUID, then by address (on a peer also by the
    // GUID of the system connected from that address).
    FilteredSystem *FindSystem(const AddressOrGUID &system);
    // The key a system is stored under.
    AddressOrGUID KeyFor(const AddressOrGUID &system) const;
    void RemoveSystem(const AddressOrGUID &system);
    void Enter(const AddressOrGUID &system, FilterSet *filterSet, Time enteredAt);
    // The actions of a disallowed message, in order: callback, ban, close.
    void OnInvalidMessage(const FilterSet &filterSet, const AddressOrGUID &sender, unsigned char messageID);
    // Whether an ID_RPC_PLUGIN message may pass the set's name list.
    static bool RPC4Allowed(const FilterSet &filterSet, const Packet &packet);
    void ExpireSystem(const AddressOrGUID &key, int filterSetID, Time enteredAt);
    void Ban(const AddressOrGUID &system, TimeMS banTimeMS);
    void Kick(const AddressOrGUID &system);

    DataStructures::OrderedList<int, FilterSet *, FilterSetComp> filterList;
    SystemTable systemList;
    int autoAddNewConnectionsToFilter;
    Time whenLastTimeoutCheck;
};

} // namespace Kelvor
