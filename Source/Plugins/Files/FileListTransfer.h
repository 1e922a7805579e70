// A plugin that sends the files of a FileList to one remote system and
// delivers them there, file by file, to an application handler.
//
// The receiver announces the set it expects from one sender (SetupReceive),
// which yields a set identifier the application passes to the sender by its
// own means; the sender then calls Send with it. Files held in the list go
// as one message each. Files marked as references are read through an
// IncrementalReadInterface and sent one chunk per acknowledgement, so a
// large file is never held in memory or queued whole; small ones are sent
// back to back, up to a chunk's worth per acknowledgement. The reading may
// run on a small pool of worker threads (StartIncrementalReadThreads).
//
// Only messages from the sender a set was set up for reach its handler. The
// file names they carry are the sender's choice and reach the handler
// unchecked (see FileListTransferCBInterface). Any system a program sends a
// list to receives those files: Send sends what it is given.
#pragma once

#include "DS_List.h"
#include "DS_Map.h"
#include "FileList.h"
#include "FileListTransferCBInterface.h"
#include "IncrementalReadInterface.h"
#include "KelvorExport.h"
#include "PacketPriority.h"
#include "PluginInterface2.h"
#include "SimpleMutex.h"
#include "ThreadPool.h"

namespace Kelvor {

class BitStream;
class KelPeerInterface;
struct FileListReceiver;
struct FileToPush;
struct FileToPushRecipient;

// The set identifier SetupReceive gives when it cannot set up a receive;
// never a real set's.
const unsigned short INVALID_FILE_LIST_SET_ID = 65535;
// The chunk size Send uses with a reader when it is given 0.
const unsigned int FILE_LIST_DEFAULT_CHUNK_SIZE = 1048576;

class KELVOR_API FileListTransfer : public PluginInterface2 {
  public:
    static FileListTransfer *GetInstance();
    static void DestroyInstance(FileListTransfer *transfer);

    FileListTransfer();
    ~FileListTransfer() override;

    // Expects a set from allowedSender and returns its identifier, or
    // INVALID_FILE_LIST_SET_ID when the attached peer is not connected to
    // it. With ownsHandler the transfer deletes the handler when the receive
    // ends (also when it refuses it here).
    unsigned short SetupReceive(FileListTransferCBInterface *handler, bool ownsHandler, SystemAddress allowedSender);

    // Sends every file of fileList to recipient as set setId, through peer
    // (or, when it is null, the plugin's own peer). Reference files are read
    // through reader in parts of chunkSize bytes (0: the default); without a
    // reader they are read whole from their fullPath now, and a file that
    // cannot be read as long as the list says is left out of the set.
    void Send(FileList *fileList, KelPeerInterface *peer, SystemAddress recipient, unsigned short setId,
              PacketPriority priority, char orderingChannel, IncrementalReadInterface *reader = nullptr,
              unsigned int chunkSize = FILE_LIST_DEFAULT_CHUNK_SIZE);

    void CancelReceive(unsigned short setId);
    // Drops everything that concerns one remote system: the chunks queued
    // for it, the sets expected from it, the sends to it (OnSendAborted).
    void RemoveReceiver(SystemAddress address);
    bool IsHandlerActive(unsigned short setId) const;
    // Reads the chunks of reference sends on numThreads workers instead of
    // the thread that calls Receive. The pool stops with the peer and when
    // the plugin is detached (the workers send through the peer); start it
    // again after.
    void StartIncrementalReadThreads(int numThreads, int threadPriority = 0);
    // Files still queued in the first reference send to address.
    unsigned int GetPendingFilesToAddress(SystemAddress address);
    // Reference sends to address still in progress.
    unsigned int GetPushCountToAddress(SystemAddress address);

    // Observers of the sends. OnFilePush and the push notices may come from
    // the reader threads; change the observers only while nothing is sent.
    void AddCallback(FileListProgress *callback);
    void RemoveCallback(FileListProgress *callback);
    void ClearCallbacks();
    void GetCallbacks(DataStructures::List<FileListProgress *> &callbacks) const;

    // Drops every receive and every send in progress.
    void Clear();

    void OnDetach() override;
    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason reason) override;

    // One unit of work for the reader pool: the next chunk of a send.
    struct ThreadData {
        FileListTransfer *transfer = nullptr;
        SystemAddress address;
        unsigned short setId = 0;
    };

  private:
    // Receiving (FileListTransferReceive.cpp).
    void DecodeSetHeader(Packet *packet);
    void DecodeFile(Packet *packet);
    void OnReferencePush(Packet *packet);
    void OnDownloadProgress(Packet *packet);
    void OnAcknowledgement(Packet *packet);
    // The receiver of a set when it exists and packet comes from its sender.
    FileListReceiver *ReceiverFor(unsigned short setId, const Packet *packet) const;
    void CompleteFileOfSet(FileListReceiver *receiver, const Packet *packet);
    // Tells the handler its set is complete; drops the receive unless the handler keeps it.
    void CompleteDownload(FileListReceiver *receiver, const Packet *packet);
    // Ends a receive; inside one of its handler's calls, once the call returns.
    void DropReceiver(unsigned short setId);
    void DestroyReceiver(FileListReceiver *receiver);
    // Around a handler call: false when the handler ended its receive.
    void EnterHandler(FileListReceiver *receiver);
    bool LeaveHandler(FileListReceiver *receiver);

    // Sending (FileListTransfer.cpp).
    void SendWholeFile(KelPeerInterface *peer, const FileListNode &node, const char *data, uint32_t dataLength,
                       unsigned int fileIndex, unsigned short setId, SystemAddress recipient, PacketPriority priority,
                       char orderingChannel);
    void SendIRIToAddress(SystemAddress address, unsigned short setId);
    static int SendIRIToAddressCB(ThreadData data, bool *returnOutput, void *perThreadData);
    void SendChunkRound(SystemAddress address, unsigned short setId);
    FileToPushRecipient *AcquirePushRecord(SystemAddress address, unsigned short setId);
    // Takes a record out of pushRecipients (once); OnSendAborted when aborted.
    bool RetirePushRecord(FileToPushRecipient *record, bool aborted);

    DataStructures::Map<unsigned short, FileListReceiver *> receivers;
    unsigned short nextSetId;
    DataStructures::List<FileListProgress *> progressCallbacks;
    DataStructures::List<FileToPushRecipient *> pushRecipients;
    SimpleMutex pushRecipientsMutex;
    ThreadPool<ThreadData, int> workerPool;
};

} // namespace Kelvor
