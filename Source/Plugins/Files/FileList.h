// An ordered list of files, each named by a path relative to the list's root
// and carrying its bytes, a 4-byte hash of them, the hash followed by the
// bytes, or nothing but its length. A list is built by walking a directory
// or file by file, serialized for sending, compared with another list or
// with the disk, and written back to disk.
//
// Names in a list that came from another system are that system's choice:
// check them with FileOperations::IsSafeRelativePath before using them as
// paths (WriteDataToDisk and DeleteFiles do).
#pragma once

#include "DS_List.h"
#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

class BitStream;
class FileList;

// Bytes of the content hash that some layouts of FileListNode::data hold.
const unsigned int HASH_LENGTH = 4;
// The longest file name a list takes, in characters.
const unsigned int FILE_LIST_MAX_NAME = 512;
// What a received list may hold: at most this many files, each with at most
// this many data bytes.
const unsigned int FILE_LIST_MAX_FILES = 10000;
const unsigned int FILE_LIST_MAX_DATA_BYTES = 2000000000;
// Files this large or larger are not added by AddFile(filepath, ...).
const unsigned int FILE_LIST_MAX_SINGLE_FILE = 536870912;

// Attached to every file. The application uses the first four fields freely;
// file list transfer carries them to the receiver. dataPointer and dataSize
// say where a file sent by reference is held and are never sent.
struct KELVOR_API FileListNodeContext {
    FileListNodeContext() = default;
    FileListNodeContext(unsigned char op, uint32_t data1, uint32_t data2, uint32_t data3)
        : operation(op), userData1(data1), userData2(data2), userData3(data3) {}

    // Wire form: operation (8 bits), then the three user values (32 bits each).
    void Serialize(BitStream *out) const;
    // False when the stream ends first.
    bool Deserialize(BitStream *in);

    unsigned char operation = 0;
    uint32_t userData1 = 0;
    uint32_t userData2 = 0;
    uint32_t userData3 = 0;
    void *dataPointer = nullptr;
    unsigned int dataSize = 0;
};

// One file. data is owned by the list that holds the node; its layout is the
// bytes (dataLength == fileLength), the hash alone (4), the hash and then the
// bytes (fileLength + 4) or nothing (0).
struct KELVOR_API FileListNode {
    KelString filename; // relative to the list's root, as the receiver will use it
    KelString fullPath; // on the local disk (the name itself in a received list)
    char *data = nullptr;
    uint32_t dataLength = 0;
    uint32_t fileLength = 0;
    FileListNodeContext context;
    bool isReference = false; // the bytes are read from fullPath when the file is sent
};

// Observer of the slow operations of a list and of file list transfer. Every
// operation does nothing by default. File list transfer may call the push
// operations from its reader threads.
class KELVOR_API FileListProgress {
  public:
    static FileListProgress *GetInstance();
    static void DestroyInstance(FileListProgress *progress);

    FileListProgress() = default;
    virtual ~FileListProgress() = default;

    virtual void OnAddFilesFromDirectoryStarted(FileList *, const char * /*directory*/) {}
    virtual void OnDirectory(FileList *, const char * /*directory*/, unsigned int /*directoriesRemaining*/) {}
    virtual void OnFile(FileList *, const char * /*directory*/, const char * /*fileName*/, unsigned int /*fileSize*/) {}
    // One part of a file has been sent by reference.
    virtual void OnFilePush(const char * /*fileName*/, unsigned int /*fileLength*/, unsigned int /*offset*/,
                            unsigned int /*bytesBeingSent*/, bool /*done*/, SystemAddress /*target*/,
                            unsigned short /*setId*/) {}
    virtual void OnFilePushesComplete(SystemAddress /*target*/, unsigned short /*setId*/) {}
    virtual void OnSendAborted(SystemAddress /*target*/) {}
};

// Prints the directory walk, completed pushes and aborted sends.
class KELVOR_API FLP_Printf : public FileListProgress {
  public:
    static FLP_Printf *GetInstance();
    static void DestroyInstance(FLP_Printf *progress);

    void OnAddFilesFromDirectoryStarted(FileList *list, const char *directory) override;
    void OnDirectory(FileList *list, const char *directory, unsigned int directoriesRemaining) override;
    void OnFilePushesComplete(SystemAddress target, unsigned short setId) override;
    void OnSendAborted(SystemAddress target) override;
};

class KELVOR_API FileList {
  public:
    static FileList *GetInstance();
    static void DestroyInstance(FileList *list);

    FileList() = default;
    ~FileList();
    FileList(const FileList &) = delete;
    FileList &operator=(const FileList &) = delete;

    // Adds a file, or replaces the node of the same name (case-sensitive)
    // unless that one already has the same lengths and bytes. The block is
    // copied, or taken over when takeDataPointer is set. Names longer than
    // FILE_LIST_MAX_NAME are ignored.
    void AddFile(const char *filename, const char *fullPath, const char *data, uint32_t dataLength,
                 uint32_t fileLength, FileListNodeContext context, bool isReference = false,
                 bool takeDataPointer = false);
    // Reads the whole file at filepath and adds it under filename. Nothing
    // happens when either is null, the file cannot be read, or it holds
    // FILE_LIST_MAX_SINGLE_FILE bytes or more.
    void AddFile(const char *filepath, const char *filename, FileListNodeContext context);
    // Walks rootDirectory/subDirectory (breadth first, into sub-directories
    // when recursive) and adds every regular file that is not hidden, named
    // relative to the root, with its hash and/or bytes as asked. Links,
    // devices, FIFOs and hidden or system entries are skipped.
    void AddFilesFromDirectory(const char *rootDirectory, const char *subDirectory, bool includeHash,
                               bool includeData, bool recursive, FileListNodeContext context);
    void Clear();

    // Wire form: the file count (compressed), then per file the operation,
    // userData1 and userData2 (compressed), the name (compressed text), a bit
    // "has data" with the data length (compressed) and bytes, and a bit
    // "file length equals data length" or the file length (compressed).
    void Serialize(BitStream *out) const;
    // Replaces the list with the one in the stream. False, with the list
    // unchanged, when the count cannot be read or exceeds FILE_LIST_MAX_FILES;
    // false with the list emptied when a file cannot be read whole. Nothing
    // is allocated for a length the stream does not hold.
    bool Deserialize(BitStream *in);

    // Adds to output every local file (below dirSubset when given) that input
    // lacks or holds with other lengths or data. Names are compared without
    // case, from after dirSubset here and after remoteSubdir in input.
    void GetDeltaToCurrent(FileList *input, FileList *output, const char *dirSubset, const char *remoteSubdir);
    // Adds to output every file of this list that is missing from
    // rootDirectory or differs in size or hash (nodes compared by hash hold it
    // in their first 4 data bytes).
    void ListMissingOrChangedFiles(const char *rootDirectory, FileList *output, bool alwaysWriteHash,
                                   bool neverWriteHash);
    // Reloads every node's data from rootDirectory in the layout asked for;
    // files not found are dropped when removeUnknownFiles is set.
    void PopulateDataFromDisk(const char *rootDirectory, bool writeFileData, bool writeFileHash,
                              bool removeUnknownFiles);
    // Marks every node as sent by reference: dataLength becomes fileLength.
    void FlagFilesAsReferences();
    // Writes every node's data under rootDirectory, creating directories,
    // and stops at the first name IsSafeRelativePath refuses.
    void WriteDataToDisk(const char *rootDirectory);
    // Deletes every node's file under rootDirectory, stopping at the first
    // name IsSafeRelativePath refuses; prints a line per failed deletion.
    void DeleteFiles(const char *rootDirectory);

    void AddCallback(FileListProgress *callback);
    void RemoveCallback(FileListProgress *callback);
    void ClearCallbacks();
    void GetCallbacks(DataStructures::List<FileListProgress *> &callbacks) const;

    // Appends a backslash when the last character is neither separator
    // (true), else leaves the path alone (false). Room for one more character
    // is needed.
    static bool FixEndingSlash(char *path);

    DataStructures::List<FileListNode> files;
    DataStructures::List<FileListProgress *> progressCallbacks;

  private:
    void RemoveNode(unsigned int index);
    // Where a node lives under rootDirectory; false when it does not fit.
    static bool JoinPath(const char *rootDirectory, const char *filename, char *out, size_t capacity);
};

} // namespace Kelvor
