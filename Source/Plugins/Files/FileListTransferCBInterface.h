// The application's side of a file list download: FileListTransfer calls it
// for every part and every file of a set it receives.
//
// The names handed to it are the sender's choice and are not checked: before
// using one as a path, check it with FileOperations::IsSafeRelativePath (as
// DirectoryDeltaTransfer and FileList::WriteDataToDisk do).
#pragma once

#include "FileList.h"
#include "KelMemoryOverride.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"

#include <cstddef>
#include <cstdint>

namespace Kelvor {

class KELVOR_API FileListTransferCBInterface {
  public:
    // A file of the set, complete.
    struct OnFileStruct {
        uint32_t fileIndex = 0;               // its position in the sender's list
        char fileName[FILE_LIST_MAX_NAME] = {}; // as the sender named it: unchecked
        char *fileData = nullptr;             // fileByteLength bytes (may be null for an empty file)
        uint32_t fileByteLength = 0;
        uint32_t fileBytesDone = 0;
        unsigned short setId = 0;
        uint32_t setFileCount = 0;
        uint32_t setByteLength = 0;
        uint32_t setBytesDone = 0;
        FileListNodeContext context;
        SystemAddress senderAddress;
        KelvorGUID senderGuid;
    };

    // A part of a file has arrived.
    struct FileProgressStruct {
        OnFileStruct *file = nullptr;
        uint32_t partIndex = 0;
        uint32_t partCount = 0;
        uint32_t chunkLength = 0;
        char *firstChunk = nullptr;
        char *chunkData = nullptr; // this part's bytes; null in notifications of a message still arriving
        uint32_t chunkOffset = 0;
        SystemAddress senderAddress;
        KelvorGUID senderGuid;
        // Clear it during a chunk's OnFileProgress to take the data as it
        // comes: the transfer then keeps no copy of the file, and the later
        // chunks reach OnFileProgress from their messages only (OnFile then
        // gets no data).
        bool allocateChunkAutomatically = true;
    };

    // Every announced file of the set has arrived.
    struct DownloadCompleteStruct {
        unsigned short setId = 0;
        uint32_t setFileCount = 0;
        uint32_t setByteLength = 0;
        SystemAddress senderAddress;
        KelvorGUID senderGuid;
    };

    virtual ~FileListTransferCBInterface() = default;

    // True lets the transfer free fileData; false hands the block to the
    // handler, which frees it with kelFree_Ex.
    virtual bool OnFile(OnFileStruct *onFileStruct) = 0;
    virtual void OnFileProgress(FileProgressStruct *progress) = 0;
    // Polled by the transfer's Update; false ends the receive.
    virtual bool Update() { return true; }
    // False ends the receive; true keeps it for another set.
    virtual bool OnDownloadComplete(DownloadCompleteStruct *) { return false; }
    // The transfer no longer refers to this handler.
    virtual void OnDereference() {}

    // Handlers go through the library's allocation hooks, so that a handler
    // the transfer owns can be deleted there whichever module made it. When
    // memory runs out, new yields null.
    static void *operator new(size_t size) noexcept {
        void *block = kelMalloc_Ex(size, _FILE_AND_LINE_);
        if (block == nullptr) notifyOutOfMemory(_FILE_AND_LINE_);
        return block;
    }
    static void operator delete(void *block) { kelFree_Ex(block, _FILE_AND_LINE_); }
    // Construction in place (KelNew) stays possible.
    static void *operator new(size_t, void *where) noexcept { return where; }
    static void operator delete(void *, void *) noexcept {}
};

} // namespace Kelvor
