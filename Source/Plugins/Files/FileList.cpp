/*
 * Keeps a list of named files and fills it from disk, compares it with another list, passes it
 * through a BitStream and writes it back out. A directory walk queues subdirectories and hands
 * readable files to AddFile; Serialize and Deserialize carry the list between systems, and
 * GetDeltaToCurrent finds what the other side lacks. A node's block may hold a hash, the file's
 * bytes, or the hash followed by the bytes; comparisons use the block as it is, so both lists must
 * be filled the same way. Nodes own their blocks, which must be freed before a node is dropped or
 * refilled.
 */
#include "FileList.h"

#include "BitStream.h"
#include "DS_Queue.h"
#include "FileOperations.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"
#include "StringCompressor.h"
#include "SuperFastHash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kelvor {

// ---------------------------------------------------------------- context

void FileListNodeContext::Serialize(BitStream *out) const {
    // Deserialize reads these four fields in the same order, so a change here needs the same
    // change there. The data pointer and size of the context stay behind, since an address means
    // nothing on another system.
    out->Write(operation);
    out->Write(userData1);
    out->Write(userData2);
    out->Write(userData3);
}

// Reading stops at the first field that is missing. The fields before it have been overwritten by
// then, so a context is not usable after false.
bool FileListNodeContext::Deserialize(BitStream *in) {
    return in->Read(operation) && in->Read(userData1) && in->Read(userData2) && in->Read(userData3);
}

// ---------------------------------------------------------------- observers

FileListProgress *FileListProgress::GetInstance() { return KelNew<FileListProgress>(_FILE_AND_LINE_); }
void FileListProgress::DestroyInstance(FileListProgress *progress) { KelDelete(progress, _FILE_AND_LINE_); }

FLP_Printf *FLP_Printf::GetInstance() { return KelNew<FLP_Printf>(_FILE_AND_LINE_); }
void FLP_Printf::DestroyInstance(FLP_Printf *progress) { KelDelete(progress, _FILE_AND_LINE_); }

void FLP_Printf::OnAddFilesFromDirectoryStarted(FileList *, const char *directory) {
    std::printf("Adding files from directory %s\n", directory);
}

// The walk has already taken the current directory off its queue, so the count covers only those
// still waiting. It can rise again when this directory turns out to have subdirectories.
void FLP_Printf::OnDirectory(FileList *, const char *directory, unsigned int directoriesRemaining) {
    std::printf("Adding %s. %i remaining.\n", directory, static_cast<int>(directoriesRemaining));
}

void FLP_Printf::OnFilePushesComplete(SystemAddress target, unsigned short) {
    char text[64];
    target.ToString(true, text, ':');
    std::printf("File pushes complete to %s\n", text);
}

void FLP_Printf::OnSendAborted(SystemAddress target) {
    char text[64];
    target.ToString(true, text, ':');
    std::printf("Send aborted to %s\n", text);
}

// ---------------------------------------------------------------- helpers

namespace {

const size_t FULL_PATH_CAPACITY = FILE_LIST_MAX_NAME;

// At least one byte is requested, because an allocation of zero bytes may return null. Null
// therefore means that memory ran out, and an empty file still gets a block that callers can tell
// from a failure.
char *AllocateBlock(size_t bytes) {
    char *block = static_cast<char *>(kelMalloc_Ex(bytes == 0 ? 1 : bytes, _FILE_AND_LINE_));
    if (block == nullptr) notifyOutOfMemory(_FILE_AND_LINE_);
    return block;
}

void FreeBlock(char *block) {
    if (block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
}

// The hash of a file's bytes, most significant byte first.
void StoreHash(uint32_t hash, char *out) {
    // Shifting gives the same byte order on every processor, so hashes made on different systems
    // can be compared with memcmp. 0x12345678 is stored as 12 34 56 78.
    out[0] = static_cast<char>(hash >> 24);
    out[1] = static_cast<char>(hash >> 16);
    out[2] = static_cast<char>(hash >> 8);
    out[3] = static_cast<char>(hash);
}

void StoreHashOf(const char *bytes, uint32_t length, char *out) {
    StoreHash(SuperFastHash(bytes, static_cast<int>(length)), out);
}

// The size of an open file; false when it cannot be told or exceeds 32 bits.
bool FileSize(std::FILE *file, uint32_t *size) {
    // The size is found by seeking to the end, so the position must go back to the start before
    // returning: ReadIntoBlock reads from wherever the file stands.
    if (std::fseek(file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(file);
    if (end < 0 || static_cast<unsigned long long>(end) > 0xFFFFFFFFull || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    *size = static_cast<uint32_t>(end);
    return true;
}

// Reads exactly length bytes of an open file into a new block with `before`
// free bytes ahead of them; null when the file holds fewer (it changed) or
// memory ran out.
char *ReadIntoBlock(std::FILE *file, uint32_t length, uint32_t before) {
    // The limit is tested before anything is allocated. The bytes ahead of the contents are left
    // unset, for the caller to put a hash there.
    if (length > FILE_LIST_MAX_DATA_BYTES) return nullptr;
    char *block = AllocateBlock(static_cast<size_t>(length) + before);
    if (block == nullptr) return nullptr;
    if (length > 0 && std::fread(block + before, 1, length, file) != length) {
        FreeBlock(block);
        return nullptr;
    }
    return block;
}

// The terminator needs a place too: with capacity 8 and 5 characters used, 2 more fit and 3 are
// refused. A refusal leaves the buffer as it was.
bool AppendText(char *buffer, size_t capacity, const char *text) {
    const size_t used = std::strlen(buffer), added = std::strlen(text);
    if (used + added >= capacity) return false;
    std::memcpy(buffer + used, text, added + 1);
    return true;
}

// Names compare without case, and either separator stands for the other.
unsigned char Lower(unsigned char c) {
    // Only ASCII letters are folded, without regard to the locale, so both systems order names
    // alike. Other bytes, such as those of UTF-8 sequences, must match exactly.
    if (c == '\\') return '/';
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// "Maps\A.dat" and "maps/a.dat" give 0. When one name is the start of the other, its terminator
// meets a character and the shorter name sorts first.
int CompareIgnoringCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const unsigned char x = Lower(static_cast<unsigned char>(*a)), y = Lower(static_cast<unsigned char>(*b));
        if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
    }
}

// The length must not exceed that of at least one of the two names. A shorter partner then differs
// at its terminator, which ends the loop before it reads further.
bool EqualPrefixIgnoringCase(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A name from position `skip` on, and past the separator that follows a
// skipped directory, so that "levels/a.dat" after "levels" and "a.dat"
// after nothing compare equal.
const char *NameAfter(const char *name, size_t skip) {
    // The skip must not exceed the length of the name. "levels/a.dat" with 6 skipped leaves
    // "/a.dat", and stepping over the separator leaves "a.dat"; with nothing skipped, a leading
    // separator is kept.
    const char *rest = name + skip;
    if (skip > 0 && FileOperations::IsSlash(static_cast<unsigned char>(*rest))) ++rest;
    return rest;
}

// The length of a subdirectory name without a separator at its end.
size_t SubdirectoryLength(const char *subdirectory) {
    // "levels" and "levels/" both give 6. Null and an empty name give 0, which the comparison
    // takes as no subdirectory at all.
    if (subdirectory == nullptr) return 0;
    size_t length = std::strlen(subdirectory);
    if (length > 0 && FileOperations::IsSlash(static_cast<unsigned char>(subdirectory[length - 1]))) --length;
    return length;
}

// Names are not looked at here, because the caller has already matched them. Lengths are compared
// first, so memcmp runs only over blocks of equal size.
bool NamesSameFile(const FileListNode &a, const FileListNode &b) {
    if (a.fileLength != b.fileLength || a.dataLength != b.dataLength) return false;
    if (a.dataLength == 0) return true;
    if (a.data == nullptr || b.data == nullptr) return a.data == b.data;
    return std::memcmp(a.data, b.data, a.dataLength) == 0;
}

// One directory walk in progress (FileList::AddFilesFromDirectory).
struct DirectoryWalk {
    // One instance serves the whole walk: AddFilesFromDirectory changes the directory for each
    // listing, and VisitWalkedEntry reads the settings and pushes newly found subdirectories onto
    // the shared queue.
    FileList *list;
    const char *directory; // the one being listed, ending with a separator (or empty)
    size_t rootLength;     // characters of the root at the start of every path
    bool includeHash, includeData, recursive;
    FileListNodeContext context;
    DataStructures::Queue<KelString> *directories;
};

// The block a walked file gets: its hash and/or bytes; false when the file
// could not be read as the listing described it.
bool ReadWalkedFile(const DirectoryWalk &walk, const char *path, uint32_t size, char **data, uint32_t *dataLength) {
    *data = nullptr;
    *dataLength = 0;
    if (!walk.includeHash && !walk.includeData) return true;
    std::FILE *file = Platform::OpenFile(path, "rb");
    if (file == nullptr) return false;
    // With the bytes wanted, the file is read once and the hash is computed from memory into the
    // space in front. A hash alone is computed from the open file, so the whole file is not loaded
    // and the size limit in ReadIntoBlock does not apply.
    if (walk.includeData) {
        const uint32_t before = walk.includeHash ? HASH_LENGTH : 0;
        *data = ReadIntoBlock(file, size, before);
        if (*data != nullptr) {
            if (walk.includeHash) StoreHashOf(*data + before, size, *data);
            *dataLength = size + before;
        }
    } else {
        *data = AllocateBlock(HASH_LENGTH);
        if (*data != nullptr) {
            StoreHash(SuperFastHashFilePtr(file), *data);
            *dataLength = HASH_LENGTH;
        }
    }
    std::fclose(file);
    // The block decides success, not its length: an empty file read for its bytes has a length of
    // 0 but still a block.
    return *data != nullptr;
}

// Called for each entry of a listing. It returns true even for entries it leaves out, so one
// unreadable file or overlong path does not count as a failure of the walk.
bool VisitWalkedEntry(const Platform::DirectoryEntry &entry, void *argument) {
    DirectoryWalk &walk = *static_cast<DirectoryWalk *>(argument);
    // Hidden and system entries stay out; so do links, FIFOs and devices: a
    // link may lead out of the tree, and reading a FIFO blocks.
    if (entry.hidden || entry.kind == Platform::ENTRY_OTHER) return true;
    char path[FULL_PATH_CAPACITY];
    const int written = std::snprintf(path, sizeof(path), "%s%s", walk.directory, entry.name);
    // One character more than the path and its terminator is kept free, for the separator that is
    // added when the entry is a directory.
    if (written < 0 || static_cast<size_t>(written) + 1 >= sizeof(path)) return true; // too long a path
    if (entry.kind == Platform::ENTRY_DIRECTORY) {
        if (!walk.recursive) return true;
        KelString subdirectory = KelString::NonVariadic(path);
        subdirectory += "/";
        // Subdirectories are queued rather than entered here, so the depth of the tree costs no
        // stack and one listing ends before the next begins.
        walk.directories->Push(subdirectory, _FILE_AND_LINE_);
        return true;
    }
    if (entry.size > 0xFFFFFFFFull) return true; // a length no list can carry
    const uint32_t size = static_cast<uint32_t>(entry.size);
    // Observers are told before the file is read, so they also hear of files that then cannot be
    // read and do not enter the list.
    for (unsigned int i = 0; i < walk.list->progressCallbacks.Size(); ++i)
        walk.list->progressCallbacks[i]->OnFile(walk.list, walk.directory, entry.name, size);
    char *data = nullptr;
    uint32_t dataLength = 0;
    if (!ReadWalkedFile(walk, path, size, &data, &dataLength)) return true;
    // The name is the path without the root: with root "game\" (5 characters), "game\maps/a.dat"
    // becomes "maps/a.dat". The last argument hands the block to the list, so it must not be freed
    // here.
    walk.list->AddFile(path + walk.rootLength, path, data, dataLength, size, walk.context, false, true);
    return true;
}

} // namespace

// ---------------------------------------------------------------- building

FileList *FileList::GetInstance() { return KelNew<FileList>(_FILE_AND_LINE_); }
void FileList::DestroyInstance(FileList *list) { KelDelete(list, _FILE_AND_LINE_); }

FileList::~FileList() { Clear(); }

// Adds a node or replaces the one with exactly the same name, case included. With takeDataPointer
// the block must come from AllocateBlock, because the list later releases it with FreeBlock;
// otherwise the bytes are copied and the caller keeps its own.
void FileList::AddFile(const char *filename, const char *fullPath, const char *data, uint32_t dataLength,
                       uint32_t fileLength, FileListNodeContext context, bool isReference, bool takeDataPointer) {
    // A block handed over is the list's from here on, even when not kept.
    char *handedOver = takeDataPointer ? const_cast<char *>(data) : nullptr;
    if (filename == nullptr || std::strlen(filename) > FILE_LIST_MAX_NAME) {
        FreeBlock(handedOver);
        return;
    }
    if (data == nullptr && !isReference) dataLength = 0; // a node without a block holds no bytes

    for (unsigned int i = 0; i < files.Size(); ++i) {
        FileListNode &old = files[i];
        if (std::strcmp(old.filename.C_String(), filename) != 0) continue;
        // When either side has no block, equal lengths are enough to count as the same, since
        // there are no bytes to compare.
        const bool same = old.fileLength == fileLength && old.dataLength == dataLength &&
                          (dataLength == 0 || old.data == nullptr || data == nullptr ||
                           std::memcmp(old.data, data, dataLength) == 0);
        if (same) {
            // The existing node stays with its own context and full path; those passed in are
            // dropped.
            FreeBlock(handedOver);
            return;
        }
        // The reference to the old node is invalid after this call and the indices may have moved,
        // so the loop must end here.
        RemoveNode(i);
        break;
    }

    FileListNode node;
    if (dataLength > 0 && data != nullptr) {
        if (takeDataPointer) {
            node.data = handedOver;
        } else {
            node.data = AllocateBlock(dataLength);
            if (node.data == nullptr) return;
            std::memcpy(node.data, data, dataLength);
        }
    } else {
        // A block handed over with a length of 0, as for an empty file, is not kept: the node then
        // has no block and a length of 0.
        FreeBlock(handedOver);
    }
    node.dataLength = dataLength;
    node.fileLength = fileLength;
    node.isReference = isReference;
    node.context = context;
    // Only fields the caller left unset are filled in, so a context that already points at its own
    // data keeps it.
    if (node.context.dataPointer == nullptr) node.context.dataPointer = node.data;
    if (node.context.dataSize == 0) node.context.dataSize = dataLength;
    node.filename = filename;
    node.fullPath = fullPath != nullptr ? fullPath : filename;
    // The node holds a plain pointer and does not release it when it goes out of scope, so a
    // failed push has to free the block.
    if (!files.Push(node, _FILE_AND_LINE_)) FreeBlock(node.data);
}

void FileList::AddFile(const char *filepath, const char *filename, FileListNodeContext context) {
    if (filepath == nullptr || filename == nullptr) return;
    std::FILE *file = Platform::OpenFile(filepath, "rb");
    if (file == nullptr) return;
    uint32_t size = 0;
    char *block = nullptr;
    // The block stays null when the size cannot be told, reaches the limit or the read fails, and
    // the file is then not added. An empty file passes, because its block is not null.
    if (FileSize(file, &size) && size < FILE_LIST_MAX_SINGLE_FILE) block = ReadIntoBlock(file, size, 0);
    std::fclose(file);
    if (block == nullptr) return;
    AddFile(filename, filepath, block, size, size, context, false, true);
}

void FileList::AddFilesFromDirectory(const char *rootDirectory, const char *subDirectory, bool includeHash,
                                     bool includeData, bool recursive, FileListNodeContext context) {
    char root[FULL_PATH_CAPACITY] = "";
    if (rootDirectory != nullptr && rootDirectory[0] != 0) {
        // The two extra characters are the separator FixEndingSlash may append and the terminator.
        if (std::strlen(rootDirectory) + 2 > sizeof(root)) return;
        std::strcpy(root, rootDirectory);
        FixEndingSlash(root);
    }
    const size_t rootLength = std::strlen(root);

    char first[FULL_PATH_CAPACITY];
    std::strcpy(first, root);
    if (subDirectory != nullptr && subDirectory[0] != 0) {
        // Names start with the subdirectory, so its separator is the one
        // the names use everywhere else.
        if (!AppendText(first, sizeof(first) - 1, subDirectory)) return;
        // The append above was limited to one character less than the buffer, which leaves room
        // for this separator. The subdirectory is not empty here, so there is a last character to
        // test.
        if (!FileOperations::IsSlash(static_cast<unsigned char>(first[std::strlen(first) - 1]))) std::strcat(first, "/");
    }
    for (unsigned int i = 0; i < progressCallbacks.Size(); ++i)
        progressCallbacks[i]->OnAddFilesFromDirectoryStarted(this, first);

    DataStructures::Queue<KelString> directories;
    directories.Push(KelString::NonVariadic(first), _FILE_AND_LINE_);
    DirectoryWalk walk{this, nullptr, rootLength, includeHash, includeData, recursive, context, &directories};
    while (!directories.IsEmpty()) {
        // The string must be held here while the directory is listed: the walk keeps only a
        // pointer into it, and the visitor pushes onto the same queue meanwhile.
        const KelString directory = directories.Pop();
        walk.directory = directory.C_String();
        char pattern[FULL_PATH_CAPACITY + 1];
        std::snprintf(pattern, sizeof(pattern), "%s*", walk.directory);
        // An empty path stands for the working directory, which has to be listed as ".". The walk
        // keeps the empty prefix, so names come out as "a.dat" and not "./a.dat".
        const char *listed = walk.directory[0] != 0 ? walk.directory : ".";
        if (!Platform::IsDirectory(listed)) return; // a search that cannot start ends the walk
        for (unsigned int i = 0; i < progressCallbacks.Size(); ++i)
            progressCallbacks[i]->OnDirectory(this, pattern, directories.Size());
        if (!Platform::ListDirectory(listed, VisitWalkedEntry, &walk)) return;
    }
}

void FileList::Clear() {
    for (unsigned int i = 0; i < files.Size(); ++i) FreeBlock(files[i].data);
    files.Clear(false, _FILE_AND_LINE_);
}

void FileList::RemoveNode(unsigned int index) {
    FreeBlock(files[index].data);
    files.RemoveAtIndex(index);
}

// Adds a separator only when the root has none; a null or empty root gives the name alone. On
// false, out holds a terminated but incomplete path that must not be opened.
bool FileList::JoinPath(const char *rootDirectory, const char *filename, char *out, size_t capacity) {
    out[0] = 0;
    if (rootDirectory != nullptr && rootDirectory[0] != 0) {
        if (!AppendText(out, capacity, rootDirectory)) return false;
        if (!FileOperations::IsSlash(static_cast<unsigned char>(out[std::strlen(out) - 1])) &&
            !AppendText(out, capacity, "/"))
            return false;
    }
    return AppendText(out, capacity, filename);
}

// Works in place, so the buffer needs room for one more character. False means nothing was added,
// either because the path is empty or because it already ends in a separator.
bool FileList::FixEndingSlash(char *path) {
    if (path == nullptr || path[0] == 0) return false;
    const size_t length = std::strlen(path);
    if (FileOperations::IsSlash(static_cast<unsigned char>(path[length - 1]))) return false;
    path[length] = '\\';
    path[length + 1] = 0;
    return true;
}

// ---------------------------------------------------------------- serialization

void FileList::Serialize(BitStream *out) const {
    // Deserialize reads the fields in exactly this order, and both sides use FILE_LIST_MAX_NAME as
    // the limit of the coded name. Changing either must be done on both sides.
    out->WriteCompressed(static_cast<uint32_t>(files.Size()));
    for (unsigned int i = 0; i < files.Size(); ++i) {
        const FileListNode &node = files[i];
        out->WriteCompressed(node.context.operation);
        out->WriteCompressed(node.context.userData1);
        out->WriteCompressed(node.context.userData2);
        StringCompressor::Instance()->EncodeString(node.filename, FILE_LIST_MAX_NAME, out, 0);
        // A reference node may announce bytes it does not hold: only bytes
        // actually held are written.
        const uint32_t held = node.data != nullptr ? node.dataLength : 0;
        out->Write(held != 0);
        if (held != 0) {
            out->WriteCompressed(held);
            out->Write(node.data, held);
        }
        // One bit replaces the length in the common case. A file of 5000 bytes sent whole sets it;
        // a node with only a hash, or a reference without a block, clears it and writes 5000 after
        // it.
        out->Write(node.fileLength == held);
        if (node.fileLength != held) out->WriteCompressed(node.fileLength);
    }
}

bool FileList::Deserialize(BitStream *in) {
    uint32_t count = 0;
    // The count comes from the message, so it is limited before the loop relies on it. Since the
    // list is cleared only afterwards, a bad count leaves the old contents in place.
    if (!in->ReadCompressed(count) || count > FILE_LIST_MAX_FILES) return false;
    Clear();
    for (uint32_t i = 0; i < count; ++i) {
        FileListNode node;
        char name[FILE_LIST_MAX_NAME];
        bool hasData = false;
        if (!in->ReadCompressed(node.context.operation) || !in->ReadCompressed(node.context.userData1) ||
            !in->ReadCompressed(node.context.userData2) ||
            !StringCompressor::Instance()->DecodeString(name, sizeof(name), in, 0) || !in->Read(hasData)) {
            Clear();
            return false;
        }
        if (hasData) {
            if (!in->ReadCompressed(node.dataLength)) {
                Clear();
                return false;
            }
            if (node.dataLength > FILE_LIST_MAX_DATA_BYTES) return false; // the files read so far stay
            // The bytes must be in the message before anything is allocated for them.
            if (static_cast<uint64_t>(node.dataLength) * 8 > in->GetNumberOfUnreadBits()) {
                Clear();
                return false;
            }
            node.data = AllocateBlock(node.dataLength);
            // Until the push succeeds the node is not in the list and Clear does not reach its
            // block, so each failure from here on frees it separately.
            if (node.data == nullptr || !in->Read(node.data, node.dataLength)) {
                FreeBlock(node.data);
                Clear();
                return false;
            }
        }
        bool lengthsEqual = false;
        if (!in->Read(lengthsEqual) || (!lengthsEqual && !in->ReadCompressed(node.fileLength))) {
            FreeBlock(node.data);
            Clear();
            return false;
        }
        if (lengthsEqual) node.fileLength = node.dataLength;
        node.filename = name;
        node.fullPath = name;
        if (!files.Push(node, _FILE_AND_LINE_)) {
            FreeBlock(node.data);
            Clear();
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- comparing

void FileList::GetDeltaToCurrent(FileList *input, FileList *output, const char *dirSubset, const char *remoteSubdir) {
    // Puts into output the files of this list that input lacks or holds with another length or
    // block. With "maps" here and "levels" there, local "maps/a.dat" is compared with remote
    // "levels/A.DAT", as both reduce to the same key.
    if (input == nullptr || output == nullptr) return;
    const size_t subsetLength = SubdirectoryLength(dirSubset);
    const size_t remoteLength = SubdirectoryLength(remoteSubdir);

    // The remote names, sorted without case and then by position, so the
    // first match of each local name is found by a binary search: a list
    // from a remote system costs n log n here, not n times the local list.
    const unsigned int remoteCount = input->files.Size();
    // Only positions are sorted, so the nodes of input stay in their order and no names are
    // copied.
    unsigned int *order = remoteCount > 0 ? KelNewArray<unsigned int>(remoteCount, _FILE_AND_LINE_) : nullptr;
    if (remoteCount > 0 && order == nullptr) return;
    unsigned int usable = 0;
    // Names shorter than the remote subdirectory are left out, because NameAfter would step past
    // their end.
    for (unsigned int i = 0; i < remoteCount; ++i)
        if (input->files[i].filename.GetLength() >= remoteLength) order[usable++] = i;
    auto remoteName = [&](unsigned int index) { return NameAfter(input->files[index].filename.C_String(), remoteLength); };
    // Position breaks ties, so that of two remote names differing only in case, say at 2 and 5,
    // the search finds the one at 2.
    std::sort(order, order + usable, [&](unsigned int a, unsigned int b) {
        const int byName = CompareIgnoringCase(remoteName(a), remoteName(b));
        return byName != 0 ? byName < 0 : a < b;
    });

    for (unsigned int i = 0; i < files.Size(); ++i) {
        const FileListNode &local = files[i];
        const char *name = local.filename.C_String();
        if (subsetLength != 0) {
            const char *lastSeparator = nullptr;
            for (const char *c = name; *c != 0; ++c)
                if (FileOperations::IsSlash(static_cast<unsigned char>(*c))) lastSeparator = c;
            const size_t directoryLength = lastSeparator != nullptr ? static_cast<size_t>(lastSeparator - name) : 0;
            // The subset must match whole directory names. For "maps", "maps/a.dat" passes;
            // "mapsold/a.dat" has a directory of 7 characters but an "o" at position 4, so the
            // next test leaves it out.
            if (directoryLength < subsetLength || !EqualPrefixIgnoringCase(name, dirSubset, subsetLength)) continue;
            if (directoryLength > subsetLength && !FileOperations::IsSlash(static_cast<unsigned char>(name[subsetLength])))
                continue;
        }
        const char *key = NameAfter(name, subsetLength);
        // The search must order names exactly as the sort did, so both use CompareIgnoringCase. It
        // stops at the first name not below the key, which may be a different name, hence the
        // equality test that follows.
        const unsigned int *match = std::lower_bound(order, order + usable, key, [&](unsigned int index, const char *k) {
            return CompareIgnoringCase(remoteName(index), k) < 0;
        });
        const bool found = match != order + usable && CompareIgnoringCase(remoteName(*match), key) == 0;
        if (found && NamesSameFile(input->files[*match], local)) continue;
        // The entry has the name, disk path and length but no bytes; PopulateDataFromDisk or
        // FlagFilesAsReferences can prepare it for sending.
        output->AddFile(name, local.fullPath.C_String(), nullptr, 0, local.fileLength, FileListNodeContext());
    }
    KelDeleteArray(order, _FILE_AND_LINE_);
}

void FileList::ListMissingOrChangedFiles(const char *rootDirectory, FileList *output, bool alwaysWriteHash,
                                         bool neverWriteHash) {
    if (output == nullptr) return;
    char path[FULL_PATH_CAPACITY];
    for (unsigned int i = 0; i < files.Size(); ++i) {
        const FileListNode &node = files[i];
        const char *name = node.filename.C_String();
        std::FILE *file = JoinPath(rootDirectory, name, path, sizeof(path)) ? Platform::OpenFile(path, "rb") : nullptr;
        uint32_t size = 0;
        // A file that cannot be opened or measured is reported with length 0 and no hash.
        if (file == nullptr || !FileSize(file, &size)) {
            if (file != nullptr) std::fclose(file);
            output->AddFile(name, node.fullPath.C_String(), nullptr, 0, 0, node.context);
            continue;
        }
        // A different length already proves a change, so the file is not hashed unless the caller
        // wants the hash in the output.
        if (size != node.fileLength && !alwaysWriteHash) {
            std::fclose(file);
            output->AddFile(name, node.fullPath.C_String(), nullptr, 0, size, node.context);
            continue;
        }
        char hash[HASH_LENGTH];
        StoreHash(SuperFastHashFilePtr(file), hash);
        std::fclose(file);
        // A node without a hash in front of its data never matches.
        const bool sameHash =
            node.data != nullptr && node.dataLength >= HASH_LENGTH && std::memcmp(hash, node.data, HASH_LENGTH) == 0;
        if (size == node.fileLength && sameHash) continue;
        // neverWriteHash decides here even when alwaysWriteHash is also set; the hash was then
        // computed but is not passed on.
        if (neverWriteHash) output->AddFile(name, node.fullPath.C_String(), nullptr, 0, size, node.context);
        else output->AddFile(name, node.fullPath.C_String(), hash, HASH_LENGTH, size, node.context);
    }
}

void FileList::PopulateDataFromDisk(const char *rootDirectory, bool writeFileData, bool writeFileHash,
                                    bool removeUnknownFiles) {
    char path[FULL_PATH_CAPACITY];
    unsigned int i = 0;
    while (i < files.Size()) {
        FileListNode &node = files[i];
        // The old block goes first whatever the flags say. With neither flag set, the method only
        // refreshes lengths and checks that the files exist.
        FreeBlock(node.data);
        node.data = nullptr;
        node.dataLength = 0;
        std::FILE *file =
            JoinPath(rootDirectory, node.filename.C_String(), path, sizeof(path)) ? Platform::OpenFile(path, "rb") : nullptr;
        uint32_t size = 0;
        bool found = file != nullptr && FileSize(file, &size);
        if (found && (writeFileData || writeFileHash)) {
            // The bytes are read once, with room for the hash in front when
            // both are wanted; a hash alone is read in blocks.
            if (writeFileData) {
                const uint32_t before = writeFileHash ? HASH_LENGTH : 0;
                char *block = ReadIntoBlock(file, size, before);
                found = block != nullptr;
                if (found) {
                    if (writeFileHash) StoreHashOf(block + before, size, block);
                    node.data = block;
                    node.dataLength = size + before;
                }
            } else {
                node.data = AllocateBlock(HASH_LENGTH);
                found = node.data != nullptr;
                if (found) {
                    StoreHash(SuperFastHashFilePtr(file), node.data);
                    node.dataLength = HASH_LENGTH;
                }
            }
        }
        if (file != nullptr) std::fclose(file);
        // A file that could not be read counts as not found, like a missing one. If it is kept, it
        // has no bytes and its previous length.
        if (!found) {
            if (removeUnknownFiles) {
                // The block was released above, so the node can be removed directly. The index
                // stays put, because the next node now has this position.
                files.RemoveAtIndex(i);
                continue;
            }
        } else {
            node.fileLength = size;
        }
        ++i;
    }
}

void FileList::FlagFilesAsReferences() {
    for (unsigned int i = 0; i < files.Size(); ++i) {
        FileListNode &node = files[i];
        // A block that holds anything but exactly the file's bytes (a hash,
        // or the hash and the bytes) no longer matches its length once the
        // length is the file's: it goes, and the bytes are read from disk.
        if (node.data != nullptr && node.dataLength != node.fileLength) {
            FreeBlock(node.data);
            node.data = nullptr;
        }
        node.isReference = true;
        // From here on the length announces bytes that the node may not hold: Serialize then
        // writes none, and WriteDataToDisk passes over such a node.
        node.dataLength = node.fileLength;
    }
}

// ---------------------------------------------------------------- disk

void FileList::WriteDataToDisk(const char *rootDirectory) {
    char path[FULL_PATH_CAPACITY];
    for (unsigned int i = 0; i < files.Size(); ++i) {
        const FileListNode &node = files[i];
        // An unacceptable name ends the whole call, not just this file. Files earlier in the list
        // have been written by then and stay.
        if (!FileOperations::IsSafeRelativePath(node.filename.C_String())) return;
        if (node.data == nullptr && node.dataLength != 0) continue; // a reference: no bytes here to write
        if (!JoinPath(rootDirectory, node.filename.C_String(), path, sizeof(path))) continue;
        // An empty file is written as an empty file, not as a directory.
        FileOperations::WriteFileWithDirectories(path, node.data != nullptr ? node.data : "", node.dataLength);
    }
}

void FileList::DeleteFiles(const char *rootDirectory) {
    char path[FULL_PATH_CAPACITY];
    for (unsigned int i = 0; i < files.Size(); ++i) {
        const char *name = files[i].filename.C_String();
        if (!FileOperations::IsSafeRelativePath(name)) return;
        // A failed removal is printed and the loop goes on, unlike an unacceptable name, which
        // ends it. JoinPath terminates the path even when it fails, so it can be printed.
        if (!JoinPath(rootDirectory, name, path, sizeof(path)) || !Platform::RemoveFile(path))
            std::printf("FileList::DeleteFiles: unlink (%s) failed.\n", path);
    }
}

// ---------------------------------------------------------------- observers of the list

void FileList::AddCallback(FileListProgress *callback) {
    // Refusing duplicates means an observer is told once per event and a single RemoveCallback is
    // enough to detach it.
    if (callback == nullptr || progressCallbacks.GetIndexOf(callback) != DataStructures::MAX_UNSIGNED_LONG) return;
    progressCallbacks.Push(callback, _FILE_AND_LINE_);
}

void FileList::RemoveCallback(FileListProgress *callback) {
    const unsigned int index = progressCallbacks.GetIndexOf(callback);
    if (index != DataStructures::MAX_UNSIGNED_LONG) progressCallbacks.RemoveAtIndex(index);
}

void FileList::ClearCallbacks() { progressCallbacks.Clear(true, _FILE_AND_LINE_); }

void FileList::GetCallbacks(DataStructures::List<FileListProgress *> &callbacks) const { callbacks = progressCallbacks; }

} // namespace Kelvor
