// FileListTransfer: setting up receives, sending sets, the chunk rounds of
// reference sends, and dropping what concerns a system. Receiving is in
// FileListTransferReceive.cpp.
#include "FileListTransfer.h"

#include "BitStream.h"
#include "FileListTransferRecords.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelPlatform.h"
#include "MessageIdentifiers.h"
#include "StringCompressor.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

// fetch_sub returns the count as it was before the call, so 1 means this was the last reference.
// The files still queued at that point were not sent in full and are freed with the record. After
// Deref a caller must not touch the record unless it holds another reference.
void FileToPushRecipient::Deref() {
    if (refCount.fetch_sub(1) != 1) return;
    while (!filesToPush.IsEmpty()) KelDelete(filesToPush.Pop(), _FILE_AND_LINE_);
    KelDelete(this, _FILE_AND_LINE_);
}

namespace {

// How Send carries one node of the list.
enum class Route { FROM_BLOCK, BY_REFERENCE, READ_NOW, LEFT_OUT };

// The default route is LEFT_OUT. readNow is owned by the plan between the pass of Send that reads
// the file and the pass that sends it, which frees it.
struct PlannedFile {
    Route route = Route::LEFT_OUT;
    char *readNow = nullptr; // the bytes read for READ_NOW
};

// A reference without a reader: its bytes are read whole from fullPath now.
// Null unless the file holds exactly length bytes.
char *ReadWholeFile(const char *path, uint32_t length) {
    // The length in the list may be out of date, so it is checked both ways. With length 100, a
    // file of 99 bytes fails at fread, and one of 101 passes fread but fgetc finds a further byte
    // instead of EOF. The caller frees the returned block with kelFree_Ex. Send does not come here
    // for a length of 0, as it routes such nodes to FROM_BLOCK.
    std::FILE *file = Platform::OpenFile(path, "rb");
    if (file == nullptr) return nullptr;
    char *block = static_cast<char *>(kelMalloc_Ex(length, _FILE_AND_LINE_));
    bool ok = block != nullptr;
    if (!ok) notifyOutOfMemory(_FILE_AND_LINE_);
    if (ok) ok = std::fread(block, 1, length, file) == length && std::fgetc(file) == EOF;
    std::fclose(file);
    if (!ok && block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
    return ok ? block : nullptr;
}

// Testing against the room left avoids the overflow itself: for a = 0xFFFFFFF0 and b = 0x20 the
// room is 0xFFFFFFDF, a is above it, and the result stays at 0xFFFFFFFF instead of wrapping to
// 0x10.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// The header of a file's message: identifier, context, set, name, index.
void WriteFileMessageStart(BitStream *out, MessageID id, const FileListNode &node, unsigned short setId,
                           unsigned int fileIndex) {
    out->Write(id);
    node.context.Serialize(out);
    // The set follows the context here, whereas in the transfer header that Send writes it follows
    // the identifier directly. Code that looks for the set must know which message it has.
    out->Write(setId);
    StringCompressor::Instance()->EncodeString(node.filename, FILE_LIST_MAX_NAME, out, 0);
    out->WriteCompressed(static_cast<uint32_t>(fileIndex));
}

// Reads the next part of a reference file: at most what the file has left,
// so a file that grew sends no more than it announced. False when the reader
// gave less than asked (the file shrank or went).
bool ReadNextPart(FileToPush *file, char *buffer, uint32_t *read) {
    // This cannot go below zero, because currentOffset grows only by what this function reports,
    // which is at most what was left. With 600 bytes and chunks of 256, the parts are 256, 256
    // and, at offset 512, the remaining 88.
    const uint32_t left = file->node.dataLength - file->currentOffset;
    const uint32_t wanted = left < file->chunkSize ? left : file->chunkSize;
    uint32_t got = file->reader->GetFilePart(file->node.fullPath.C_String(), file->currentOffset, wanted, buffer,
                                             file->node.context);
    // The count comes from the application's reader. Left above wanted, it would make the send run
    // past the end of the buffer and move currentOffset beyond dataLength.
    if (got > wanted) got = wanted;
    *read = got;
    return got == wanted;
}

} // namespace

FileListTransfer *FileListTransfer::GetInstance() { return KelNew<FileListTransfer>(_FILE_AND_LINE_); }
void FileListTransfer::DestroyInstance(FileListTransfer *transfer) { KelDelete(transfer, _FILE_AND_LINE_); }

FileListTransfer::FileListTransfer() : nextSetId(0) {}

FileListTransfer::~FileListTransfer() {
    // Queued work holds a plain pointer to this object, so the workers must have ended and their
    // queue must be empty before Clear releases the records and the members go.
    workerPool.StopThreads();
    workerPool.ClearInput();
    Clear();
}

// ---------------------------------------------------------------- receives

unsigned short FileListTransfer::SetupReceive(FileListTransferCBInterface *handler, bool ownsHandler,
                                              SystemAddress allowedSender) {
    if (handler == nullptr) return INVALID_FILE_LIST_SET_ID;
    // The check is made only when the plugin has a peer; without one, the sender's connection
    // state is not looked at.
    if (peerInterface != nullptr && peerInterface->GetConnectionState(allowedSender) != LINK_CONNECTED) {
        // The handler was given to the transfer: it goes now.
        if (ownsHandler) {
            handler->OnDereference();
            delete handler;
        }
        return INVALID_FILE_LIST_SET_ID;
    }
    // The old receiver has to leave the map before the new one takes its key.
    DropReceiver(nextSetId); // the counter wrapped onto a set still expected
    FileListReceiver *receiver = KelNew<FileListReceiver>(_FILE_AND_LINE_);
    if (receiver == nullptr) {
        if (ownsHandler) delete handler;
        return INVALID_FILE_LIST_SET_ID;
    }
    receiver->downloadHandler = handler;
    receiver->ownsHandler = ownsHandler;
    receiver->allowedSender = allowedSender;
    receiver->setId = nextSetId;
    receivers.SetNew(nextSetId, receiver, _FILE_AND_LINE_);
    const unsigned short setId = nextSetId;
    // The invalid value is skipped, so a set id handed out is not mistaken for the failure result.
    // The addition is done as int, so the comparison sees the value before it is narrowed to 16
    // bits.
    nextSetId = nextSetId + 1 == INVALID_FILE_LIST_SET_ID ? 0 : static_cast<unsigned short>(nextSetId + 1);
    return setId;
}

void FileListTransfer::CancelReceive(unsigned short setId) { DropReceiver(setId); }

bool FileListTransfer::IsHandlerActive(unsigned short setId) const { return receivers.Has(setId); }

// An unknown set is ignored. The receiver leaves the map before its handler is told, so a call
// back into the transfer from OnDereference no longer finds the set and cannot drop it twice.
void FileListTransfer::DropReceiver(unsigned short setId) {
    if (!receivers.Has(setId)) return;
    FileListReceiver *receiver = receivers.Get(setId);
    receivers.Delete(setId);
    if (receiver->handlerDepth > 0) receiver->dropRequested = true; // deleted when the handler's call returns
    else DestroyReceiver(receiver);
}

// OnDereference is called whether or not the transfer owns the handler, and comes before the
// delete, as it is a call on that handler. Call this only for a receiver already out of the map
// and with no handler call in progress.
void FileListTransfer::DestroyReceiver(FileListReceiver *receiver) {
    receiver->downloadHandler->OnDereference();
    if (receiver->ownsHandler) delete receiver->downloadHandler;
    for (unsigned int i = 0; i < receiver->pushedFiles.Size(); ++i) {
        FLR_MemoryBlock *file = receiver->pushedFiles[i];
        if (file->block != nullptr) kelFree_Ex(file->block, _FILE_AND_LINE_);
        KelDelete(file, _FILE_AND_LINE_);
    }
    KelDelete(receiver, _FILE_AND_LINE_);
}

// Put every call into a handler between EnterHandler and LeaveHandler. While the depth is above 0,
// DropReceiver only marks the receiver, so the handler is not deleted under its own running
// method.
void FileListTransfer::EnterHandler(FileListReceiver *receiver) { ++receiver->handlerDepth; }

// False means the set was dropped during the call: the receiver may already be deleted and must
// not be used again. With nested calls, the depth goes from 2 to 1 without deleting, and the outer
// LeaveHandler, reaching 0, does it.
bool FileListTransfer::LeaveHandler(FileListReceiver *receiver) {
    --receiver->handlerDepth;
    if (!receiver->dropRequested) return true;
    if (receiver->handlerDepth == 0) DestroyReceiver(receiver);
    return false;
}

void FileListTransfer::Update() {
    // The set ids are copied first because a handler may set up or cancel receives from its
    // Update, which would shift the indexes of the map during the loop.
    DataStructures::List<unsigned short> sets;
    for (unsigned int i = 0; i < receivers.Size(); ++i) sets.Push(receivers.GetKeyAtIndex(i), _FILE_AND_LINE_);
    for (unsigned int i = 0; i < sets.Size(); ++i) {
        if (!receivers.Has(sets[i])) continue; // an earlier handler ended it
        FileListReceiver *receiver = receivers.Get(sets[i]);
        EnterHandler(receiver);
        const bool keep = receiver->downloadHandler->Update();
        // LeaveHandler stands first so that it runs whatever keep says; with the operands swapped,
        // a handler that wants to stay would never have its depth lowered. The drop is by set id,
        // since it looks the receiver up again.
        if (LeaveHandler(receiver) && !keep) DropReceiver(sets[i]);
    }
}

// ---------------------------------------------------------------- sending

void FileListTransfer::Send(FileList *fileList, KelPeerInterface *peer, SystemAddress recipient, unsigned short setId,
                            PacketPriority priority, char orderingChannel, IncrementalReadInterface *reader,
                            unsigned int chunkSize) {
    if (fileList == nullptr) return;
    for (unsigned int i = 0; i < progressCallbacks.Size(); ++i) fileList->AddCallback(progressCallbacks[i]);
    if (chunkSize == 0) chunkSize = FILE_LIST_DEFAULT_CHUNK_SIZE;

    // Which files go and how: the header announces exactly those.
    const unsigned int count = fileList->files.Size();
    PlannedFile *plan = count > 0 ? KelNewArray<PlannedFile>(count, _FILE_AND_LINE_) : nullptr;
    if (count > 0 && plan == nullptr) return;
    uint32_t filesSent = 0, bytesSent = 0;
    // Reading happens in this pass because the header, which goes first, carries the count and
    // byte total. A file that cannot be read is left out before it is counted. The price is that
    // all READ_NOW blocks are in memory together until the second pass sends them.
    for (unsigned int j = 0; j < count; ++j) {
        const FileListNode &node = fileList->files[j];
        if (node.isReference && reader != nullptr) {
            plan[j].route = Route::BY_REFERENCE;
        } else if (node.data != nullptr || node.dataLength == 0) {
            plan[j].route = Route::FROM_BLOCK;
        } else {
            plan[j].readNow = ReadWholeFile(node.fullPath.C_String(), node.dataLength);
            plan[j].route = plan[j].readNow != nullptr ? Route::READ_NOW : Route::LEFT_OUT;
        }
        if (plan[j].route == Route::LEFT_OUT) continue;
        ++filesSent;
        bytesSent = SaturatingAdd(bytesSent, node.dataLength);
    }

    BitStream header;
    header.Write(static_cast<MessageID>(ID_FILE_LIST_TRANSFER_HEADER));
    header.Write(setId);
    header.Write(filesSent > 0);
    if (filesSent > 0) {
        header.WriteCompressed(filesSent);
        header.WriteCompressed(bytesSent);
    }
    if (filesSent == 0)
        for (unsigned int i = 0; i < progressCallbacks.Size(); ++i)
            progressCallbacks[i]->OnFilePushesComplete(recipient, setId);
    // The files follow with the same reliability and ordering channel, which keeps the header
    // ahead of them at the receiver.
    if (peer != nullptr) peer->Send(&header, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, recipient, false);
    else SendUnified(&header, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, recipient, false);

    DataStructures::Queue<FileToPush *> pushes;
    for (unsigned int j = 0; j < count; ++j) {
        const FileListNode &node = fileList->files[j];
        if (plan[j].route == Route::FROM_BLOCK || plan[j].route == Route::READ_NOW) {
            const char *bytes = plan[j].route == Route::READ_NOW ? plan[j].readNow : node.data;
            // The index is the position in the list, not a running number. If the second of three
            // files was left out, the header announces 2 files and their indexes are 0 and 2.
            SendWholeFile(peer, node, bytes, node.dataLength, j, setId, recipient, priority, orderingChannel);
            if (plan[j].readNow != nullptr) kelFree_Ex(plan[j].readNow, _FILE_AND_LINE_);
        } else if (plan[j].route == Route::BY_REFERENCE) {
            FileToPush *push = KelNew<FileToPush>(_FILE_AND_LINE_);
            if (push == nullptr) continue;
            // The fields are copied one by one and node.data stays null, so the push does not
            // share a block that the list owns and the list may go after Send returns. The reader
            // and the context's dataPointer are kept as plain pointers and must stay valid until
            // the push ends.
            push->node.filename = node.filename;
            push->node.fullPath = node.fullPath;
            push->node.dataLength = node.dataLength;
            push->node.fileLength = node.fileLength;
            push->node.context = node.context;
            push->node.isReference = true;
            push->priority = priority;
            push->orderingChannel = orderingChannel;
            push->fileIndex = j;
            push->reader = reader;
            push->chunkSize = chunkSize;
            if (!pushes.Push(push, _FILE_AND_LINE_)) KelDelete(push, _FILE_AND_LINE_);
        }
    }
    KelDeleteArray(plan, _FILE_AND_LINE_);
    // The observers were already told of completion above in this case.
    if (filesSent == 0) return;

    // Every file went out whole in the loop above, so no record is needed and the set is complete
    // now.
    if (pushes.IsEmpty()) {
        for (unsigned int i = 0; i < progressCallbacks.Size(); ++i)
            progressCallbacks[i]->OnFilePushesComplete(recipient, setId);
        return;
    }
    FileToPushRecipient *record = KelNew<FileToPushRecipient>(_FILE_AND_LINE_);
    if (record == nullptr) {
        while (!pushes.IsEmpty()) KelDelete(pushes.Pop(), _FILE_AND_LINE_);
        return;
    }
    record->refCount.store(1); // pushRecipients' reference
    record->address = recipient;
    record->setId = setId;
    // Only the pointers are copied. From here the record owns the files, and the local queue must
    // not free them.
    record->filesToPush = pushes;
    record->pendingFiles.store(pushes.Size());
    {
        // The scope releases the mutex before SendIRIToAddress, which may run a round on this very
        // thread. A round takes the record's work mutex first and pushRecipientsMutex inside it
        // when retiring, so holding the latter while waiting for the former could deadlock.
        SimpleMutexLock hold(pushRecipientsMutex);
        if (!pushRecipients.Push(record, _FILE_AND_LINE_)) {
            record->Deref();
            return;
        }
    }
    SendIRIToAddress(recipient, setId);
}

void FileListTransfer::SendWholeFile(KelPeerInterface *peer, const FileListNode &node, const char *data,
                                     uint32_t dataLength, unsigned int fileIndex, unsigned short setId,
                                     SystemAddress recipient, PacketPriority priority, char orderingChannel) {
    BitStream header;
    WriteFileMessageStart(&header, ID_FILE_LIST_TRANSFER_FILE, node, setId, fileIndex);
    header.WriteCompressed(dataLength);
    // The data travels as a separate block that starts on a whole byte, so the header's last byte
    // has to be padded out.
    header.AlignWriteToByteBoundary();
    // The bytes follow the header as a second block, not copied into it.
    const char *blocks[2] = {reinterpret_cast<const char *>(header.GetData()), data};
    const int lengths[2] = {static_cast<int>(header.GetNumberOfBytesUsed()), static_cast<int>(dataLength)};
    // An empty file is the header alone, and its data pointer, which may be null, is not passed
    // on.
    const int parts = dataLength > 0 ? 2 : 1;
    if (peer != nullptr)
        peer->SendList(blocks, lengths, parts, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, recipient, false);
    else
        SendListUnified(blocks, lengths, parts, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, recipient, false);
}

void FileListTransfer::SendIRIToAddress(SystemAddress address, unsigned short setId) {
    ThreadData work;
    work.transfer = this;
    work.address = address;
    work.setId = setId;
    // Without reader threads, or when the work cannot be queued, the round runs here on the
    // calling thread, including the disk read.
    if (workerPool.WasStarted() && workerPool.AddInput(SendIRIToAddressCB, work)) return;
    SendChunkRound(address, setId);
}

int FileListTransfer::SendIRIToAddressCB(ThreadData data, bool *returnOutput, void *) {
    *returnOutput = false;
    data.transfer->SendChunkRound(data.address, data.setId);
    return 0;
}

// The reference is added while the mutex is held, so the record cannot be freed between being
// found and being counted. The caller must Deref whatever it gets; null means the set was finished
// or dropped.
FileToPushRecipient *FileListTransfer::AcquirePushRecord(SystemAddress address, unsigned short setId) {
    SimpleMutexLock hold(pushRecipientsMutex);
    for (unsigned int i = 0; i < pushRecipients.Size(); ++i) {
        FileToPushRecipient *record = pushRecipients[i];
        if (record->address != address || record->setId != setId) continue;
        record->AddRef();
        return record;
    }
    return nullptr;
}

bool FileListTransfer::RetirePushRecord(FileToPushRecipient *record, bool aborted) {
    SimpleMutexLock hold(pushRecipientsMutex);
    // A finishing round and a dropped connection may both come here for one record. Only the first
    // gets past the exchange, so observers hear of one ending and the list's reference is released
    // once.
    if (record->retired.exchange(true)) return false;
    const unsigned int index = pushRecipients.GetIndexOf(record);
    if (index != DataStructures::MAX_UNSIGNED_LONG) pushRecipients.RemoveAtIndex(index);
    // The observers run with pushRecipientsMutex held and possibly on a reader thread, so they
    // should be quick and must not wait for another thread that needs this transfer's records.
    for (unsigned int i = 0; i < progressCallbacks.Size(); ++i) {
        if (aborted) progressCallbacks[i]->OnSendAborted(record->address);
        else progressCallbacks[i]->OnFilePushesComplete(record->address, record->setId);
    }
    record->Deref(); // pushRecipients' reference
    return true;
}

// One acknowledgement's worth of a reference send: small files whole, back
// to back, up to about a chunk, then one chunk of the file at the head of
// the queue. It holds the record's work mutex until its messages are handed
// to the peer, so the chunks of a set leave in order even when several
// rounds run at once.
void FileListTransfer::SendChunkRound(SystemAddress address, unsigned short setId) {
    FileToPushRecipient *record = AcquirePushRecord(address, setId);
    if (record == nullptr) return;
    record->workMutex.Lock();
    // While this round waited for the work mutex, another may have sent the last file, or the
    // connection may have been dropped. The reference taken above kept the record valid for this
    // check.
    if (record->retired.load() || record->filesToPush.IsEmpty()) {
        record->workMutex.Unlock();
        record->Deref();
        return;
    }
    FileToPush *file = record->filesToPush.Pop();
    // The one buffer serves each file of the round, since Send gives all files of a set the same
    // chunkSize.
    char *buffer = static_cast<char *>(kelMalloc_Ex(file->chunkSize, _FILE_AND_LINE_));
    if (buffer == nullptr) {
        // The file waits for the next acknowledgement.
        record->filesToPush.PushAtHead(file, 0, _FILE_AND_LINE_);
        record->workMutex.Unlock();
        record->Deref();
        notifyOutOfMemory(_FILE_AND_LINE_);
        return;
    }

    uint32_t read = 0;
    bool readable = ReadNextPart(file, buffer, &read);
    // An empty file is done at once: it reads 0 bytes and 0 + 0 equals its length.
    bool done = readable && file->currentOffset + read == file->node.dataLength;
    uint32_t sentThisRound = 0;
    // Only files that fit in a single part are sent whole here, and at least one file stays
    // queued. With files A, B and C of 10 bytes each, A goes whole, B goes as a finished push
    // because only C is left, and C waits for the next round. With chunks of 1000 and many files
    // of 400, the loop ends after three, at 1200 bytes.
    while (readable && done && file->currentOffset == 0 && sentThisRound < file->chunkSize &&
           record->filesToPush.Size() >= 2) {
        SendWholeFile(nullptr, file->node, buffer, read, file->fileIndex, setId, address, file->priority,
                      file->orderingChannel);
        sentThisRound += read;
        KelDelete(file, _FILE_AND_LINE_);
        file = record->filesToPush.Pop();
        readable = ReadNextPart(file, buffer, &read);
        done = readable && file->currentOffset + read == file->node.dataLength;
    }

    if (!readable) {
        // The file is shorter on disk than announced: this send cannot
        // complete, and chunks of nothing would be acknowledged forever.
        KelDelete(file, _FILE_AND_LINE_);
        record->pendingFiles.store(record->filesToPush.Size());
        record->workMutex.Unlock();
        kelFree_Ex(buffer, _FILE_AND_LINE_);
        // The files still queued are not sent; they are freed with the record when its last
        // reference goes.
        RetirePushRecord(record, true);
        record->Deref();
        return;
    }

    BitStream header;
    WriteFileMessageStart(&header, ID_FILE_LIST_REFERENCE_PUSH, file->node, setId, file->fileIndex);
    // The push part adds to the common start the whole length, the offset of this part, its length
    // and whether it is the last.
    header.WriteCompressed(file->node.dataLength);
    header.WriteCompressed(file->currentOffset);
    header.WriteCompressed(read);
    header.Write(done);
    header.AlignWriteToByteBoundary();
    const uint32_t offset = file->currentOffset;
    file->currentOffset += read;
    // These are copied because a finished file is deleted before the message is sent.
    const PacketPriority priority = file->priority;
    const char orderingChannel = file->orderingChannel;
    for (unsigned int i = 0; i < progressCallbacks.Size(); ++i)
        progressCallbacks[i]->OnFilePush(file->node.filename.C_String(), file->node.fileLength, offset, read, done,
                                         address, setId);
    bool finished = false;
    if (done) {
        KelDelete(file, _FILE_AND_LINE_);
        finished = record->filesToPush.IsEmpty();
    } else {
        // Back at the head, the file continues with its next part in the next round, before any
        // other file of the set starts.
        record->filesToPush.PushAtHead(file, 0, _FILE_AND_LINE_);
    }
    // Readers of the count do not take the work mutex, so it is published as an atomic instead of
    // read from the queue. A partly sent file still counts as pending.
    record->pendingFiles.store(record->filesToPush.Size());
    // This releases the list's reference, but the record and its locked work mutex stay valid
    // below thanks to this round's own reference.
    if (finished) RetirePushRecord(record, false);

    const char *blocks[2] = {reinterpret_cast<const char *>(header.GetData()), buffer};
    const int lengths[2] = {static_cast<int>(header.GetNumberOfBytesUsed()), static_cast<int>(read)};
    SendListUnified(blocks, lengths, read > 0 ? 2 : 1, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, address,
                    false);
    // The mutex is unlocked before Deref, which may delete the record that contains it.
    record->workMutex.Unlock();
    kelFree_Ex(buffer, _FILE_AND_LINE_);
    record->Deref();
}

unsigned int FileListTransfer::GetPendingFilesToAddress(SystemAddress address) {
    SimpleMutexLock hold(pushRecipientsMutex);
    for (unsigned int i = 0; i < pushRecipients.Size(); ++i)
        if (pushRecipients[i]->address == address) return pushRecipients[i]->pendingFiles.load();
    return 0;
}

// This counts sets still being pushed, not files: two sets with five files each give 2.
unsigned int FileListTransfer::GetPushCountToAddress(SystemAddress address) {
    SimpleMutexLock hold(pushRecipientsMutex);
    unsigned int count = 0;
    for (unsigned int i = 0; i < pushRecipients.Size(); ++i)
        if (pushRecipients[i]->address == address) ++count;
    return count;
}

// ---------------------------------------------------------------- dropping

void FileListTransfer::RemoveReceiver(SystemAddress address) {
    // Queued rounds for the address are dropped first. A round already running keeps its own
    // reference and ends by itself; later ones find no record.
    workerPool.LockInput();
    // Going from the end keeps the indexes still to be visited right after a removal.
    for (unsigned int i = workerPool.InputSize(); i-- > 0;)
        if (workerPool.GetInputAtIndex(i).address == address) workerPool.RemoveInputAtIndex(i);
    workerPool.UnlockInput();

    // The ids are gathered before any drop, since DropReceiver changes the map that is being
    // walked.
    DataStructures::List<unsigned short> sets;
    for (unsigned int i = 0; i < receivers.Size(); ++i)
        if (receivers[i]->allowedSender == address) sets.Push(receivers.GetKeyAtIndex(i), _FILE_AND_LINE_);
    for (unsigned int i = 0; i < sets.Size(); ++i) DropReceiver(sets[i]);

    SimpleMutexLock hold(pushRecipientsMutex);
    for (unsigned int i = pushRecipients.Size(); i-- > 0;)
        if (i < pushRecipients.Size() && pushRecipients[i]->address == address)
            RetirePushRecord(pushRecipients[i], true);
}

void FileListTransfer::Clear() {
    while (receivers.Size() > 0) DropReceiver(receivers.GetKeyAtIndex(0));
    // Unlike RemoveReceiver, this tells no observer that the sends were aborted.
    SimpleMutexLock hold(pushRecipientsMutex);
    for (unsigned int i = 0; i < pushRecipients.Size(); ++i) {
        // The mark stops a round that already holds a reference but still waits for the work
        // mutex; the record itself goes when that round releases it.
        pushRecipients[i]->retired.store(true);
        pushRecipients[i]->Deref();
    }
    pushRecipients.Clear(false, _FILE_AND_LINE_);
}

void FileListTransfer::StartIncrementalReadThreads(int numThreads, int) { workerPool.StartThreads(numThreads, 0); }

void FileListTransfer::OnDetach() {
    // No worker may be sending through the peer once it is gone.
    workerPool.StopThreads();
    // Receives and push records are kept here, whereas a peer shutdown also clears them.
    workerPool.ClearInput();
}

// The threads stop before Clear, so no round is using a record while the list is emptied.
void FileListTransfer::OnKelPeerShutdown() {
    workerPool.StopThreads();
    workerPool.ClearInput();
    Clear();
}

void FileListTransfer::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID, PI2_LostConnectionReason) {
    RemoveReceiver(systemAddress);
}

// ---------------------------------------------------------------- observers

void FileListTransfer::AddCallback(FileListProgress *callback) {
    // An observer added twice would be told of each event twice, so a second add is ignored.
    if (callback == nullptr || progressCallbacks.GetIndexOf(callback) != DataStructures::MAX_UNSIGNED_LONG) return;
    progressCallbacks.Push(callback, _FILE_AND_LINE_);
}

void FileListTransfer::RemoveCallback(FileListProgress *callback) {
    const unsigned int index = progressCallbacks.GetIndexOf(callback);
    if (index != DataStructures::MAX_UNSIGNED_LONG) progressCallbacks.RemoveAtIndex(index);
}

void FileListTransfer::ClearCallbacks() { progressCallbacks.Clear(true, _FILE_AND_LINE_); }

void FileListTransfer::GetCallbacks(DataStructures::List<FileListProgress *> &callbacks) const {
    callbacks = progressCallbacks;
}

} // namespace Kelvor
