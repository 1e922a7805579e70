// What FileListTransfer keeps for the sets it receives and the reference
// sends it makes.
#pragma once

#include "DS_Map.h"
#include "DS_Queue.h"
#include "FileList.h"
#include "FileListTransferCBInterface.h"
#include "IncrementalReadInterface.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "SimpleMutex.h"

#include <atomic>
#include <cstdint>

namespace Kelvor {

// Reassembly of one file arriving in chunks. The block grows with the bytes
// that arrive (never beyond fileLength), so what a sender announces costs
// nothing until it sends it.
struct FLR_MemoryBlock {
    char *block = nullptr;
    uint32_t fileLength = 0; // the total announced by the first chunk
    uint32_t capacity = 0;   // bytes allocated at block
    uint32_t received = 0;   // bytes from 0 that have arrived
    bool handlerTookData = false; // the handler takes the chunks as they come: no block
};

// A set this side expects.
struct FileListReceiver {
    FileListTransferCBInterface *downloadHandler = nullptr;
    SystemAddress allowedSender;
    unsigned short setId = 0;
    uint32_t setFileCount = 0;
    uint32_t setByteLength = 0;
    uint32_t setBytesDone = 0;
    bool gotSetHeader = false;
    bool ownsHandler = false;
    uint32_t filesReceived = 0;
    DataStructures::Map<unsigned int, FLR_MemoryBlock *> pushedFiles; // by file index
    uint32_t progressPartLength = 1;
    // Handler calls in progress, and whether one of them ended the receive.
    int handlerDepth = 0;
    bool dropRequested = false;
};

// One file of a reference send.
struct FileToPush {
    FileListNode node; // name, path, lengths and context; no data
    PacketPriority priority = PRIORITY_HIGH;
    char orderingChannel = 0;
    uint32_t currentOffset = 0;
    uint32_t fileIndex = 0;
    IncrementalReadInterface *reader = nullptr;
    uint32_t chunkSize = 0;
};

// One reference send to one system, shared by the plugin and the reader
// threads through its reference count.
struct FileToPushRecipient {
    FileToPushRecipient() = default;
    FileToPushRecipient(const FileToPushRecipient &) = delete;
    FileToPushRecipient &operator=(const FileToPushRecipient &) = delete;

    void AddRef() { refCount.fetch_add(1); }
    // The last reference deletes the record and every file still queued.
    void Deref();

    std::atomic<int> refCount{0};
    SystemAddress address;
    unsigned short setId = 0;
    DataStructures::Queue<FileToPush *> filesToPush; // guarded by workMutex
    // One chunk round at a time works on the queue, whatever sent the
    // acknowledgements that started them.
    SimpleMutex workMutex;
    std::atomic<unsigned int> pendingFiles{0};
    // Out of pushRecipients (finished or aborted); set under pushRecipientsMutex.
    std::atomic<bool> retired{false};
};

} // namespace Kelvor
