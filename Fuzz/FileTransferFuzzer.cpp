// The file transfer decoders. The first byte chooses one:
//   0  FileList::Deserialize; a list it accepts must serialize and decode
//      to the same files;
//   1  a FileListTransfer's receive entry, expecting set 0 from anyone: the
//      rest is a sequence of messages, each a 2-byte length (least
//      significant byte first) and that many bytes, so chunks can continue
//      one another; the selector's high bit has the handler take chunks as
//      they come;
//   2  a DirectoryDeltaTransfer download request (the rest, after its
//      identifier): its names and the requester's list, the delta and the
//      reply it leads to.
#include "BitStream.h"
#include "DirectoryDeltaTransfer.h"
#include "FileList.h"
#include "FileListTransfer.h"
#include "MessageIdentifiers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace Kelvor;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void DeserializeList(const uint8_t *data, size_t size) {
    BitStream in(const_cast<unsigned char *>(data), static_cast<unsigned int>(size), false);
    FileList list;
    if (!list.Deserialize(&in)) return;
    BitStream again;
    list.Serialize(&again);
    FileList copy;
    Require(copy.Deserialize(&again));
    Require(copy.files.Size() == list.files.Size());
    for (unsigned int i = 0; i < list.files.Size(); ++i) {
        const FileListNode &a = list.files[i], &b = copy.files[i];
        Require(a.filename == b.filename && a.dataLength == b.dataLength && a.fileLength == b.fileLength);
        Require(a.dataLength == 0 || std::memcmp(a.data, b.data, a.dataLength) == 0);
    }
}

class Handler : public FileListTransferCBInterface {
  public:
    explicit Handler(bool takeChunks) : take(takeChunks) {}
    bool OnFile(OnFileStruct *file) override {
        // Every byte the transfer hands over must be readable.
        for (uint32_t i = 0; file->fileData != nullptr && i < file->fileByteLength; ++i) sum += file->fileData[i];
        return true;
    }
    void OnFileProgress(FileProgressStruct *progress) override {
        for (uint32_t i = 0; progress->chunkData != nullptr && i < progress->chunkLength; ++i)
            sum += progress->chunkData[i];
        if (take) progress->allocateChunkAutomatically = false;
    }
    bool OnDownloadComplete(DownloadCompleteStruct *) override { return true; }
    bool take;
    unsigned sum = 0;
};

Packet Wrap(std::vector<unsigned char> &bytes) {
    Packet packet;
    packet.systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet.guid = UNASSIGNED_KELVOR_GUID;
    packet.length = static_cast<uint32_t>(bytes.size());
    packet.bitSize = packet.length * 8;
    packet.data = bytes.data();
    packet.separateData = false;
    packet.generatedLocally = false;
    return packet;
}

void ReceiveMessages(const uint8_t *data, size_t size, bool takeChunks) {
    Handler handler(takeChunks); // outlives the receive the transfer ends when it goes
    FileListTransfer transfer;
    transfer.SetupReceive(&handler, false, UNASSIGNED_SYSTEM_ADDRESS);
    while (size >= 2) {
        size_t length = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
        data += 2;
        size -= 2;
        if (length > size) length = size;
        if (length == 0) continue;
        std::vector<unsigned char> message(data, data + length);
        Packet packet = Wrap(message);
        transfer.OnReceive(&packet);
        data += length;
        size -= length;
    }
}

void DownloadRequest(const uint8_t *data, size_t size) {
    FileListTransfer transfer;
    DirectoryDeltaTransfer delta;
    delta.SetFileListTransferPlugin(&transfer);
    std::vector<unsigned char> message(1, ID_DDT_DOWNLOAD_REQUEST);
    message.insert(message.end(), data, data + size);
    Packet packet = Wrap(message);
    delta.OnReceive(&packet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch ((data[0] & 0x7F) % 3) {
    case 0:
        DeserializeList(data + 1, size - 1);
        break;
    case 1:
        ReceiveMessages(data + 1, size - 1, (data[0] & 0x80) != 0);
        break;
    default:
        DownloadRequest(data + 1, size - 1);
        break;
    }
    return 0;
}
