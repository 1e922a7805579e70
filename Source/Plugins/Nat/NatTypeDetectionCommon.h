// What NAT type detection tells (NATTypeDetectionResult), whether two systems
// of given types can expect punchthrough between them to work (CanConnect),
// and what the detection client and server share: their test sockets and the
// bounded queue those sockets' receive threads fill.
#pragma once

#include "KelvorExport.h"

#include "DS_Queue.h"
#include "KelvorSocket2.h"
#include "SimpleMutex.h"

namespace Kelvor {

enum NATTypeDetectionResult {
    NAT_TYPE_NONE = 0,              // no translation at all
    NAT_TYPE_FULL_CONE = 1,         // anyone may send to a mapped port
    NAT_TYPE_ADDRESS_RESTRICTED = 2, // any port of an address the mapping sent to
    NAT_TYPE_PORT_RESTRICTED = 3,   // only the address and port it sent to
    NAT_TYPE_SYMMETRIC = 4,         // a new external port for every destination
    NAT_TYPE_UNKNOWN = 5,
    NAT_TYPE_IN_PROGRESS = 6,
    NAT_TYPE_SUPPORTS_UPNP = 7,
    NAT_TYPE_COUNT = 8
};

// Whether systems behind these two types can open a path to each other. A
// value outside the table (NAT_TYPE_COUNT and above) gives false.
KELVOR_API bool CanConnect(NATTypeDetectionResult type1, NATTypeDetectionResult type2);
// "Port restricted" and the like; "Error, unknown enum in NATTypeDetectionResult"
// for a value with no name.
KELVOR_API const char *NATTypeDetectionResultToString(NATTypeDetectionResult type);
// The same as a player would put it: "Open", "Relaxed", "Moderate", "Strict".
KELVOR_API const char *NATTypeDetectionResultToStringFriendly(NATTypeDetectionResult type);

// A UDP socket on a free port of bindAddress (null or empty: every
// interface) whose receive thread hands each datagram to handler; null when
// it cannot be bound. The socket blocks in its receive thread, so the thread
// sleeps until a datagram comes; DestroyTestSocket stops it.
KELVOR_API KelvorSocket2 *CreateNonblockingBoundSocket(const char *bindAddress, KVS2EventHandler *handler);
KELVOR_API void DestroyTestSocket(KelvorSocket2 *socket);

// The datagrams the test sockets' receive threads hand over, waiting for the
// plugin's update. It holds at most MAX_DATAGRAMS: what a remote system sends
// beyond that before the next update is dropped.
class KELVOR_API NatTestDatagramQueue {
  public:
    static const unsigned int MAX_DATAGRAMS = 64;

    NatTestDatagramQueue() = default;
    ~NatTestDatagramQueue();
    NatTestDatagramQueue(const NatTestDatagramQueue &) = delete;
    NatTestDatagramQueue &operator=(const NatTestDatagramQueue &) = delete;

    static KVS2RecvStruct *Allocate(const char *file, unsigned int line);
    static void Deallocate(KVS2RecvStruct *record, const char *file, unsigned int line);
    // Keeps the record, or deletes it when the queue is full.
    void Push(KVS2RecvStruct *record);
    // The oldest record (the caller deletes it with Deallocate), or null.
    KVS2RecvStruct *Pop();
    void Clear();

  private:
    SimpleMutex mutex;
    DataStructures::Queue<KVS2RecvStruct *> records;
};

} // namespace Kelvor
