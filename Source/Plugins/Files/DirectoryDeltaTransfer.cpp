#include "DirectoryDeltaTransfer.h"

#include "BitStream.h"
#include "FileOperations.h"
#include "IncrementalReadInterface.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"
#include "StringCompressor.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

bool EndsWithSeparator(const char *text) {
    const size_t length = std::strlen(text);
    return length > 0 && FileOperations::IsSlash(static_cast<unsigned char>(text[length - 1]));
}

const char *NullIfEmpty(const char *text) { return text != nullptr && text[0] != 0 ? text : nullptr; }

} // namespace

// ---------------------------------------------------------------- receiving side

bool DDTCallback::OnFile(OnFileStruct *onFileStruct) {
    const size_t nameLength = std::strlen(onFileStruct->fileName);
    const bool hasBytes = onFileStruct->fileData != nullptr || onFileStruct->fileByteLength == 0;
    if (hasBytes && nameLength > static_cast<size_t>(remotePrefixLength)) {
        const char *relative = onFileStruct->fileName + remotePrefixLength;
        // The uploader chose the name: one that would leave localDirectory
        // is not written (the handler still hears of the file).
        char path[FILE_LIST_MAX_NAME];
        const int written = std::snprintf(path, sizeof(path), "%s%s", localDirectory, relative);
        if (FileOperations::IsSafeRelativePath(relative) && written > 0 && static_cast<size_t>(written) < sizeof(path))
            FileOperations::WriteFileWithDirectories(
                path, onFileStruct->fileData != nullptr ? onFileStruct->fileData : "", onFileStruct->fileByteLength);
    }
    return userHandler != nullptr ? userHandler->OnFile(onFileStruct) : true;
}

void DDTCallback::OnFileProgress(FileProgressStruct *progress) {
    if (userHandler != nullptr) userHandler->OnFileProgress(progress);
}

bool DDTCallback::OnDownloadComplete(DownloadCompleteStruct *complete) {
    return userHandler != nullptr && userHandler->OnDownloadComplete(complete);
}

// ---------------------------------------------------------------- the plugin

DirectoryDeltaTransfer *DirectoryDeltaTransfer::GetInstance() { return KelNew<DirectoryDeltaTransfer>(_FILE_AND_LINE_); }
void DirectoryDeltaTransfer::DestroyInstance(DirectoryDeltaTransfer *transfer) { KelDelete(transfer, _FILE_AND_LINE_); }

DirectoryDeltaTransfer::DirectoryDeltaTransfer()
    : fileListTransfer(nullptr), availableUploads(FileList::GetInstance()), uploadPriority(PRIORITY_HIGH),
      uploadOrderingChannel(0), incrementalReadInterface(nullptr), chunkSize(FILE_LIST_DEFAULT_CHUNK_SIZE) {
    applicationDirectory[0] = 0;
}

DirectoryDeltaTransfer::~DirectoryDeltaTransfer() { FileList::DestroyInstance(availableUploads); }

void DirectoryDeltaTransfer::SetFileListTransferPlugin(FileListTransfer *transfer) {
    if (availableUploads == nullptr) return;
    DataStructures::List<FileListProgress *> callbacks;
    if (fileListTransfer != nullptr) {
        fileListTransfer->GetCallbacks(callbacks);
        for (unsigned int i = 0; i < callbacks.Size(); ++i) availableUploads->RemoveCallback(callbacks[i]);
    }
    fileListTransfer = transfer;
    if (transfer == nullptr) {
        availableUploads->ClearCallbacks();
        return;
    }
    transfer->GetCallbacks(callbacks);
    for (unsigned int i = 0; i < callbacks.Size(); ++i) availableUploads->AddCallback(callbacks[i]);
}

void DirectoryDeltaTransfer::SetApplicationDirectory(const char *directory) {
    applicationDirectory[0] = 0;
    if (directory == nullptr || directory[0] == 0) return;
    std::snprintf(applicationDirectory, FILE_LIST_MAX_NAME - 1, "%s", directory); // at most 510 characters
    if (!EndsWithSeparator(applicationDirectory)) std::strcat(applicationDirectory, "/");
}

void DirectoryDeltaTransfer::SetUploadSendParameters(PacketPriority priority, char orderingChannel) {
    uploadPriority = priority;
    uploadOrderingChannel = orderingChannel;
}

void DirectoryDeltaTransfer::AddUploadsFromSubdirectory(const char *subdirectory) {
    if (availableUploads != nullptr)
        availableUploads->AddFilesFromDirectory(applicationDirectory, subdirectory, true, false, true,
                                                FileListNodeContext(0, 0, 0, 0));
}

void DirectoryDeltaTransfer::ClearUploads() {
    if (availableUploads != nullptr) availableUploads->Clear();
}

unsigned int DirectoryDeltaTransfer::GetNumberOfFilesForUpload() const {
    return availableUploads != nullptr ? availableUploads->files.Size() : 0;
}

void DirectoryDeltaTransfer::SetDownloadRequestIncrementalReadInterface(IncrementalReadInterface *reader,
                                                                        unsigned int partSize) {
    incrementalReadInterface = reader;
    chunkSize = partSize;
}

void DirectoryDeltaTransfer::GenerateHashes(FileList &list, const char *subdirectory, bool useApplicationDirectory) {
    list.AddFilesFromDirectory(useApplicationDirectory ? applicationDirectory : "", subdirectory, true, false, true,
                               FileListNodeContext(0, 0, 0, 0));
}

unsigned short DirectoryDeltaTransfer::DownloadFromSubdirectory(FileList &localFiles, const char *uploadSubdir,
                                                                const char *downloadSubdir,
                                                                bool useApplicationDirectory, SystemAddress host,
                                                                FileListTransferCBInterface *userHandler,
                                                                PacketPriority priority, char orderingChannel,
                                                                FileListProgress *cb) {
    if (fileListTransfer == nullptr) return INVALID_FILE_LIST_SET_ID;
    localFiles.AddCallback(cb);

    DDTCallback *callback = new DDTCallback;
    if (callback == nullptr) return INVALID_FILE_LIST_SET_ID;
    uploadSubdir = NullIfEmpty(uploadSubdir);
    if (uploadSubdir != nullptr)
        callback->remotePrefixLength =
            static_cast<int>(std::strlen(uploadSubdir)) + (EndsWithSeparator(uploadSubdir) ? 0 : 1);
    const int written =
        std::snprintf(callback->localDirectory, sizeof(callback->localDirectory), "%s%s",
                      useApplicationDirectory ? applicationDirectory : "", downloadSubdir != nullptr ? downloadSubdir : "");
    if (written < 0 || static_cast<size_t>(written) + 2 > sizeof(callback->localDirectory)) {
        delete callback; // a directory too long to write below
        return INVALID_FILE_LIST_SET_ID;
    }
    if (callback->localDirectory[0] != 0 && !EndsWithSeparator(callback->localDirectory))
        std::strcat(callback->localDirectory, "/");
    callback->userHandler = userHandler;
    const unsigned short setId = fileListTransfer->SetupReceive(callback, true, host);

    BitStream request;
    request.Write(static_cast<MessageID>(ID_DDT_DOWNLOAD_REQUEST));
    request.Write(setId);
    StringCompressor::Instance()->EncodeString(uploadSubdir, DDT_MAX_SUBDIRECTORY, &request, 0);
    StringCompressor::Instance()->EncodeString(downloadSubdir, DDT_MAX_SUBDIRECTORY, &request, 0);
    localFiles.Serialize(&request);
    SendUnified(&request, priority, DELIVER_RELIABLE_ORDERED, orderingChannel, host, false);
    return setId;
}

unsigned short DirectoryDeltaTransfer::DownloadFromSubdirectory(const char *uploadSubdir, const char *downloadSubdir,
                                                                bool useApplicationDirectory, SystemAddress host,
                                                                FileListTransferCBInterface *userHandler,
                                                                PacketPriority priority, char orderingChannel,
                                                                FileListProgress *cb) {
    FileList localFiles;
    GenerateHashes(localFiles, downloadSubdir, useApplicationDirectory);
    return DownloadFromSubdirectory(localFiles, uploadSubdir, downloadSubdir, useApplicationDirectory, host,
                                    userHandler, priority, orderingChannel, cb);
}

ReceiveVerdict DirectoryDeltaTransfer::OnReceive(Packet *packet) {
    if (packet == nullptr || packet->length == 0 || packet->data[0] != ID_DDT_DOWNLOAD_REQUEST) return VERDICT_PASS_ON;
    OnDownloadRequest(packet);
    return VERDICT_CONSUME;
}

void DirectoryDeltaTransfer::OnDownloadRequest(Packet *packet) {
    if (fileListTransfer == nullptr || availableUploads == nullptr) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned short setId = 0;
    char uploadSubdir[DDT_MAX_SUBDIRECTORY], downloadSubdir[DDT_MAX_SUBDIRECTORY];
    FileList remoteFiles;
    if (!in.Read(setId) || !StringCompressor::Instance()->DecodeString(uploadSubdir, sizeof(uploadSubdir), &in, 0) ||
        !StringCompressor::Instance()->DecodeString(downloadSubdir, sizeof(downloadSubdir), &in, 0) ||
        !remoteFiles.Deserialize(&in))
        return;
    // A system that keeps asking gets no more uploads in parallel than this.
    if (incrementalReadInterface != nullptr &&
        fileListTransfer->GetPushCountToAddress(packet->systemAddress) >= DDT_MAX_UPLOADS_PER_SYSTEM)
        return;

    FileList delta;
    availableUploads->GetDeltaToCurrent(&remoteFiles, &delta, NullIfEmpty(uploadSubdir), NullIfEmpty(downloadSubdir));
    if (incrementalReadInterface == nullptr) delta.PopulateDataFromDisk(applicationDirectory, true, false, true);
    else delta.FlagFilesAsReferences();
    fileListTransfer->Send(&delta, peerInterface, packet->systemAddress, setId, uploadPriority, uploadOrderingChannel,
                           incrementalReadInterface, chunkSize);
}

} // namespace Kelvor
