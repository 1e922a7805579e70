// FileListTransfer: the messages that arrive. Every length a message
// announces is checked against what the message holds before anything is
// allocated for it; a message for an unknown set, from another system than
// the set's sender, or that does not decode changes nothing.
#include "FileListTransfer.h"

#include "BitStream.h"
#include "FileListTransferRecords.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"
#include "StringCompressor.h"

#include <cstring>

namespace Kelvor {

namespace {

// Files of one set being reassembled at once; a sender sends one at a time.
const unsigned int MAX_FILES_IN_REASSEMBLY = 64;
// ID_DOWNLOAD_PROGRESS: identifier, three 32-bit values, then the first part.
const unsigned int PROGRESS_HEADER_BYTES = 13;

typedef FileListTransferCBInterface::OnFileStruct OnFileStruct;
typedef FileListTransferCBInterface::FileProgressStruct FileProgressStruct;
typedef FileListTransferCBInterface::DownloadCompleteStruct DownloadCompleteStruct;

// Pins a sum too large for the 32-bit fields of the handler's structs at their maximum instead of
// letting it wrap: 5,000,000,000 becomes 4,294,967,295, where a plain cast would give 705,032,704.
uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// The part of a file's message both whole files and chunks start with, after
// the identifier: the context and the set identifier.
bool ReadContextAndSet(BitStream *in, FileListNodeContext *context, unsigned short *setId) {
    // The operands run in the order the fields are sent, and a context that does not decode stops
    // the read before setId is touched.
    return context->Deserialize(in) && in->Read(*setId);
}

// name must have room for FILE_LIST_MAX_NAME bytes, as OnFileStruct::fileName has; the limit
// passed here keeps a longer name from the sender inside it.
bool ReadName(BitStream *in, char *name) {
    return StringCompressor::Instance()->DecodeString(name, FILE_LIST_MAX_NAME, in, 0);
}

// Leaves setBytesDone to the callers: DecodeFile and OnReferencePush first add the new bytes to
// the receiver's count, while OnDownloadProgress reports an estimate that it never stores.
void FillSetFields(OnFileStruct *onFile, const FileListReceiver *receiver, const Packet *packet) {
    onFile->setId = receiver->setId;
    onFile->setFileCount = receiver->setFileCount;
    onFile->setByteLength = receiver->setByteLength;
    onFile->senderAddress = packet->systemAddress;
    onFile->senderGuid = packet->guid;
}

void FillSender(FileProgressStruct *progress, const Packet *packet) {
    progress->senderAddress = packet->systemAddress;
    progress->senderGuid = packet->guid;
}

// Room in a reassembly block for the bytes up to end, growing it by doubling
// (never beyond the file's length) so that a large file costs few copies.
bool Reserve(FLR_MemoryBlock *file, uint32_t end) {
    // The caller must have checked that end does not exceed fileLength, because the cap below
    // would otherwise yield a block shorter than end. With a fileLength of 5000 and chunks of
    // 1000, the capacity goes 1000, 2000, 4000, and then 5000 rather than 8000.
    if (end <= file->capacity) return true;
    uint64_t capacity = static_cast<uint64_t>(file->capacity) * 2;
    if (capacity < end) capacity = end;
    if (capacity > file->fileLength) capacity = file->fileLength;
    // The result goes into a local first, so that on failure block and capacity still describe the
    // memory the record holds.
    char *grown = static_cast<char *>(kelRealloc_Ex(file->block, static_cast<size_t>(capacity), _FILE_AND_LINE_));
    if (grown == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    file->block = grown;
    file->capacity = static_cast<uint32_t>(capacity);
    return true;
}

} // namespace

// The four transfer messages are consumed even when they fail to decode, so a malformed one does
// not travel on to other receivers of packets. A download progress notice may concern any large
// message, so it is taken only when the message inside it is one of the two that carry file data;
// the length test comes first because it makes that byte readable.
ReceiveVerdict FileListTransfer::OnReceive(Packet *packet) {
    if (packet == nullptr || packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_FILE_LIST_TRANSFER_HEADER:
        DecodeSetHeader(packet);
        return VERDICT_CONSUME;
    case ID_FILE_LIST_TRANSFER_FILE:
        DecodeFile(packet);
        return VERDICT_CONSUME;
    case ID_FILE_LIST_REFERENCE_PUSH:
        OnReferencePush(packet);
        return VERDICT_CONSUME;
    case ID_FILE_LIST_REFERENCE_PUSH_ACK:
        OnAcknowledgement(packet);
        return VERDICT_CONSUME;
    case ID_DOWNLOAD_PROGRESS:
        if (packet->length > PROGRESS_HEADER_BYTES &&
            (packet->data[PROGRESS_HEADER_BYTES] == ID_FILE_LIST_TRANSFER_FILE ||
             packet->data[PROGRESS_HEADER_BYTES] == ID_FILE_LIST_REFERENCE_PUSH)) {
            OnDownloadProgress(packet);
            return VERDICT_CONSUME;
        }
        return VERDICT_PASS_ON;
    default:
        return VERDICT_PASS_ON;
    }
}

// An unknown set and a set that belongs to another sender both give null, so callers treat them
// alike. Every decoder that reaches a handler gets its receiver through here.
FileListReceiver *FileListTransfer::ReceiverFor(unsigned short setId, const Packet *packet) const {
    if (!receivers.Has(setId)) return nullptr;
    FileListReceiver *receiver = receivers.Get(setId);
    return receiver->allowedSender == packet->systemAddress ? receiver : nullptr;
}

// Starts the count for a set, or ends the receive at once when the sender announces no files,
// since no file message will then arrive to trigger completion. Both numbers are read into locals
// before the receiver changes, so a truncated header leaves it as it was.
void FileListTransfer::DecodeSetHeader(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned short setId = 0;
    bool hasFiles = false;
    if (!in.Read(setId)) return;
    FileListReceiver *receiver = ReceiverFor(setId, packet);
    if (receiver == nullptr || !in.Read(hasFiles)) return;
    if (hasFiles) {
        uint32_t fileCount = 0, byteLength = 0;
        if (!in.ReadCompressed(fileCount) || !in.ReadCompressed(byteLength)) return;
        receiver->setFileCount = fileCount;
        receiver->setByteLength = byteLength;
        receiver->gotSetHeader = true;
        // A receive kept after an earlier set counts this one afresh.
        receiver->filesReceived = 0;
        receiver->setBytesDone = 0;
        return;
    }
    CompleteDownload(receiver, packet);
}

// Takes a file that came in one message: copies its bytes into a block of their own, reports them
// as a single finished part, then hands the block to OnFile. The receiver must not be used once
// LeaveHandler has returned false.
void FileListTransfer::DecodeFile(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    OnFileStruct onFile;
    unsigned short setId = 0;
    if (!ReadContextAndSet(&in, &onFile.context, &setId)) return;
    FileListReceiver *receiver = ReceiverFor(setId, packet);
    uint32_t dataLength = 0;
    if (receiver == nullptr || !ReadName(&in, onFile.fileName) || !in.ReadCompressed(onFile.fileIndex) ||
        !in.ReadCompressed(dataLength))
        return;
    in.AlignReadToByteBoundary();
    // The product is made in 64 bits because a dataLength of 536,870,912 times 8 would wrap to 0
    // in 32 bits and pass the test.
    if (static_cast<uint64_t>(dataLength) * 8 > in.GetNumberOfUnreadBits()) return; // longer than its message

    char *block = nullptr;
    if (dataLength > 0) {
        block = static_cast<char *>(kelMalloc_Ex(dataLength, _FILE_AND_LINE_));
        if (block == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return;
        }
        in.Read(block, dataLength);
    }
    FillSetFields(&onFile, receiver, packet);
    onFile.fileData = block;
    onFile.fileByteLength = dataLength;
    onFile.fileBytesDone = dataLength;
    receiver->setBytesDone = receiver->setBytesDone + dataLength;
    onFile.setBytesDone = receiver->setBytesDone;

    FileProgressStruct progress;
    progress.file = &onFile;
    progress.partIndex = 1;
    progress.partCount = 1;
    progress.chunkLength = dataLength;
    progress.firstChunk = block;
    progress.chunkData = block;
    progress.chunkOffset = 0;
    FillSender(&progress, packet);
    EnterHandler(receiver);
    receiver->downloadHandler->OnFileProgress(&progress);
    bool alive = LeaveHandler(receiver);
    // Starts true so that the block is still freed when the handler ends its receive during
    // OnFileProgress and OnFile is never called.
    bool freeData = true;
    if (alive) {
        EnterHandler(receiver);
        freeData = receiver->downloadHandler->OnFile(&onFile);
        alive = LeaveHandler(receiver);
    }
    // Frees through the local pointer and not onFile.fileData, which the handler could have
    // changed.
    if (freeData && block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
    if (alive) CompleteFileOfSet(receiver, packet);
}

// Called once per finished file, after OnFile, and only while the receive is still alive. The
// count restarts with each set header.
void FileListTransfer::CompleteFileOfSet(FileListReceiver *receiver, const Packet *packet) {
    ++receiver->filesReceived;
    if (receiver->filesReceived == receiver->setFileCount) CompleteDownload(receiver, packet);
}

void FileListTransfer::CompleteDownload(FileListReceiver *receiver, const Packet *packet) {
    DownloadCompleteStruct complete;
    complete.setId = receiver->setId;
    complete.setFileCount = receiver->setFileCount;
    complete.setByteLength = receiver->setByteLength;
    complete.senderAddress = packet->systemAddress;
    complete.senderGuid = packet->guid;
    const unsigned short setId = receiver->setId;
    EnterHandler(receiver);
    const bool keep = receiver->downloadHandler->OnDownloadComplete(&complete);
    // LeaveHandler has to stay on the left: it must run after every EnterHandler, and with !keep
    // first it would be skipped whenever the handler keeps its receive.
    if (LeaveHandler(receiver) && !keep) DropReceiver(setId);
}

// Takes one chunk of a reference file. The acknowledgement goes out first, then the lengths are
// checked, the bytes are appended to the file's reassembly block, and the handler is told. Chunks
// before the last lead to OnFileProgress alone; the last one also leads to OnFile and counts the
// file towards the set.
void FileListTransfer::OnReferencePush(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    OnFileStruct onFile;
    unsigned short setId = 0;
    if (!ReadContextAndSet(&in, &onFile.context, &setId)) return;

    // Acknowledged whether or not it is taken, so the sender never stalls.
    BitStream acknowledgement;
    acknowledgement.Write(static_cast<MessageID>(ID_FILE_LIST_REFERENCE_PUSH_ACK));
    // OnAcknowledgement on the sending side reads the set identifier back from right after the
    // message identifier.
    acknowledgement.Write(setId);
    SendUnified(&acknowledgement, PRIORITY_HIGH, DELIVER_RELIABLE, 0, packet->systemAddress, false);

    FileListReceiver *receiver = ReceiverFor(setId, packet);
    uint32_t fileLength = 0, offset = 0, chunkLength = 0;
    bool last = false;
    if (receiver == nullptr || !ReadName(&in, onFile.fileName) || !in.ReadCompressed(onFile.fileIndex) ||
        !in.ReadCompressed(fileLength) || !in.ReadCompressed(offset) || !in.ReadCompressed(chunkLength) ||
        !in.Read(last))
        return;
    in.AlignReadToByteBoundary();
    // Summed in 64 bits: an offset of 4,294,967,290 plus 10 bytes would wrap to 4 and look like a
    // chunk near the start of the file.
    const uint64_t end = static_cast<uint64_t>(offset) + chunkLength;
    if (static_cast<uint64_t>(chunkLength) * 8 > in.GetNumberOfUnreadBits()) return; // longer than its message
    if (end > fileLength) return;                                                     // past the file's end
    if (last && end != fileLength) return; // a last chunk that leaves the file short
    // Points into the packet itself, so it is valid only while this packet is being handled. The
    // division is exact because the read position was just aligned to a byte.
    char *bytes = reinterpret_cast<char *>(packet->data) + in.GetReadOffset() / 8;

    const unsigned int fileIndex = onFile.fileIndex;
    FLR_MemoryBlock *file = nullptr;
    if (receiver->pushedFiles.Has(fileIndex)) {
        file = receiver->pushedFiles.Get(fileIndex);
        // Chunks continue what arrived, of the file the first one announced.
        if (file->fileLength != fileLength || offset > file->received) return;
    } else {
        // Only a chunk at offset 0 may open a file, so a stray later chunk cannot create a record,
        // and the limit bounds how many unfinished files one sender can make this side track.
        if (offset != 0 || receiver->pushedFiles.Size() >= MAX_FILES_IN_REASSEMBLY) return;
        file = KelNew<FLR_MemoryBlock>(_FILE_AND_LINE_);
        if (file == nullptr) return;
        file->fileLength = fileLength;
        receiver->pushedFiles.SetNew(fileIndex, file, _FILE_AND_LINE_);
    }

    char *chunkData = bytes;
    if (!file->handlerTookData) {
        // When memory runs out the chunk is lost and received stays put, so chunks beyond that
        // point are refused as gaps and the file does not complete.
        if (!Reserve(file, static_cast<uint32_t>(end))) return;
        if (chunkLength > 0) std::memcpy(file->block + offset, bytes, chunkLength);
        chunkData = file->block != nullptr ? file->block + offset : bytes;
    }
    // Only ever raised, so a repeated earlier chunk cannot move the end of the data back.
    if (end > file->received) file->received = static_cast<uint32_t>(end);

    FillSetFields(&onFile, receiver, packet);
    onFile.fileData = file->block;
    onFile.fileByteLength = fileLength;
    onFile.fileBytesDone = static_cast<uint32_t>(end);
    receiver->setBytesDone = receiver->setBytesDone + chunkLength;
    onFile.setBytesDone = receiver->setBytesDone;

    FileProgressStruct progress;
    progress.file = &onFile;
    progress.partCount = chunkLength == 0 || chunkLength == fileLength ? 1 : fileLength / chunkLength + 1;
    progress.partIndex = chunkLength == 0 ? 0 : offset / chunkLength;
    progress.chunkLength = chunkLength;
    progress.firstChunk = file->block;
    progress.chunkData = chunkData;
    progress.chunkOffset = offset;
    FillSender(&progress, packet);

    if (!last) {
        EnterHandler(receiver);
        receiver->downloadHandler->OnFileProgress(&progress);
        if (!LeaveHandler(receiver)) return;
        // The copy is released only after the call has returned, because the handler's pointers
        // led into it. The record itself stays, as received must go on rejecting gaps; later
        // chunks then skip Reserve and are passed straight from their packets.
        if (!progress.allocateChunkAutomatically && !file->handlerTookData) {
            if (file->block != nullptr) kelFree_Ex(file->block, _FILE_AND_LINE_);
            file->block = nullptr;
            file->capacity = 0;
            file->handlerTookData = true;
        }
        return;
    }

    // The file is complete: it leaves reassembly whatever the handler does.
    receiver->pushedFiles.Delete(fileIndex);
    char *const block = file->block; // handed to OnFile below
    if (progress.partIndex == 0) progress.firstChunk = chunkData;
    if (progress.partCount == 1 && offset == 0 && !file->handlerTookData) onFile.fileData = chunkData;
    // Frees the record only. FLR_MemoryBlock does not release its block, which was saved above and
    // lives on until after OnFile.
    KelDelete(file, _FILE_AND_LINE_);
    EnterHandler(receiver);
    receiver->downloadHandler->OnFileProgress(&progress);
    bool alive = LeaveHandler(receiver);
    bool freeData = true;
    if (alive) {
        EnterHandler(receiver);
        freeData = receiver->downloadHandler->OnFile(&onFile);
        alive = LeaveHandler(receiver);
    }
    if (freeData && block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
    if (alive) CompleteFileOfSet(receiver, packet);
}

// Runs on the sending side and starts the next round of chunks. The address is that of the packet,
// so a system can only advance sends made to itself.
void FileListTransfer::OnAcknowledgement(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned short setId = 0;
    if (in.Read(setId)) SendIRIToAddress(packet->systemAddress, setId);
}

// Reports on a message that is still arriving. It decodes the file's name and position from the
// first part alone, stores none of the data, and leaves the receiver's byte count untouched, since
// the complete message will add its bytes when it comes.
void FileListTransfer::OnDownloadProgress(Packet *packet) {
    uint32_t partsReceived = 0, partCount = 0, partLength = 0;
    std::memcpy(&partsReceived, packet->data + 1, 4);
    std::memcpy(&partCount, packet->data + 5, 4);
    std::memcpy(&partLength, packet->data + 9, 4);
    // The inner message's header is read from the copy of its first part.
    unsigned int innerLength = packet->length - PROGRESS_HEADER_BYTES;
    if (innerLength > partLength) innerLength = partLength;
    unsigned char *inner = packet->data + PROGRESS_HEADER_BYTES;
    BitStream in(inner, innerLength, false);
    const unsigned char innerId = inner[0];
    in.IgnoreBytes(1);

    OnFileStruct onFile;
    unsigned short setId = 0;
    if (!ReadContextAndSet(&in, &onFile.context, &setId)) return;
    FileListReceiver *receiver = ReceiverFor(setId, packet);
    if (receiver == nullptr || !ReadName(&in, onFile.fileName) || !in.ReadCompressed(onFile.fileIndex)) return;
    FillSetFields(&onFile, receiver, packet);
    FileProgressStruct progress;
    progress.file = &onFile;
    FillSender(&progress, packet);
    // Three parts of 1400 bytes count as 4200; the product is 64-bit because both factors come
    // from the message.
    const uint64_t partBytes = static_cast<uint64_t>(partLength) * partsReceived;

    if (innerId == ID_FILE_LIST_TRANSFER_FILE) {
        uint32_t dataLength = 0;
        if (!in.ReadCompressed(dataLength)) return;
        in.AlignReadToByteBoundary();
        onFile.fileByteLength = dataLength;
        onFile.fileBytesDone = Clamp32(partBytes);
        onFile.setBytesDone = Clamp32(static_cast<uint64_t>(receiver->setBytesDone) + onFile.fileBytesDone);
        progress.partIndex = partsReceived;
        progress.partCount = partCount;
        // The bytes of the first part left after the file's header, not the length of the whole
        // file.
        progress.chunkLength = static_cast<uint32_t>(in.GetNumberOfUnreadBits() / 8);
        progress.firstChunk = reinterpret_cast<char *>(inner) + in.GetReadOffset() / 8;
    } else {
        uint32_t fileLength = 0, offset = 0, chunkLength = 0;
        if (!in.ReadCompressed(fileLength) || !in.ReadCompressed(offset) || !in.ReadCompressed(chunkLength)) return;
        receiver->progressPartLength = partLength;
        // The chunk's place in the file plus what has arrived of it: offset 1,048,576 and 4200
        // bytes give 1,052,776, which at 1400 bytes a part is part index 751.
        const uint64_t done = partBytes + offset;
        onFile.fileByteLength = fileLength;
        onFile.fileBytesDone = Clamp32(done);
        // The offset is left out here because the receiver's count already holds the file's
        // earlier chunks.
        onFile.setBytesDone = Clamp32(static_cast<uint64_t>(receiver->setBytesDone) + partBytes);
        // A part length of 0 would divide by zero: the file then counts as one part.
        progress.partCount = partLength == 0 ? 1 : fileLength / partLength + 1;
        progress.partIndex = partLength == 0 ? 0 : Clamp32(done / partLength);
        progress.chunkLength = chunkLength;
        progress.chunkOffset = offset;
    }
    EnterHandler(receiver);
    receiver->downloadHandler->OnFileProgress(&progress);
    // The result can be ignored because nothing below touches the receiver.
    LeaveHandler(receiver);
}

} // namespace Kelvor
