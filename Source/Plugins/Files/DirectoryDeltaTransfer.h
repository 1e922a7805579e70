// A plugin that keeps a directory on one system up to date from a directory
// on another: the downloader says what it has (names and hashes), the
// uploader answers with only the files that are missing or differ, through
// a FileListTransfer attached to the same peer, and the downloader writes
// them into its own directory. One object can upload and download.
//
// Every file added with AddUploadsFromSubdirectory can be downloaded by any
// system connected to the peer: that is what the plugin is for. Limit who can
// connect (a password, a ban list) to limit who can download. Received names
// are written only when FileOperations::IsSafeRelativePath accepts them, so
// an uploader cannot place files outside the download directory.
#pragma once

#include "FileList.h"
#include "FileListTransfer.h"
#include "FileListTransferCBInterface.h"
#include "KelvorExport.h"
#include "PacketPriority.h"
#include "PluginInterface2.h"

namespace Kelvor {

class IncrementalReadInterface;

// The longest subdirectory name a download request carries, in characters.
const unsigned int DDT_MAX_SUBDIRECTORY = 256;
// Reference uploads to one system in progress at once; further requests
// from it are ignored until one ends.
const unsigned int DDT_MAX_UPLOADS_PER_SYSTEM = 8;

// The receiving side of one download: writes each file under localDirectory
// (without the uploader's subdirectory) and passes everything on to the
// application's handler.
class KELVOR_API DDTCallback : public FileListTransferCBInterface {
  public:
    bool OnFile(OnFileStruct *onFileStruct) override;
    void OnFileProgress(FileProgressStruct *progress) override;
    bool OnDownloadComplete(DownloadCompleteStruct *complete) override;

    // Characters of the uploader's subdirectory (with its separator) at the
    // start of every received name; 0 when none was named.
    int remotePrefixLength = 0;
    char localDirectory[FILE_LIST_MAX_NAME] = {}; // ends with a separator when not empty
    FileListTransferCBInterface *userHandler = nullptr;
};

class KELVOR_API DirectoryDeltaTransfer : public PluginInterface2 {
  public:
    static DirectoryDeltaTransfer *GetInstance();
    static void DestroyInstance(DirectoryDeltaTransfer *transfer);

    DirectoryDeltaTransfer();
    ~DirectoryDeltaTransfer() override;

    // The transfer plugin that carries the files; set it before any upload
    // or download. Its observers follow the uploads' directory walks.
    void SetFileListTransferPlugin(FileListTransfer *transfer);
    // The root of uploads and downloads on this system; a separator is
    // appended. Null or empty: the working directory.
    void SetApplicationDirectory(const char *directory);
    const char *GetApplicationDirectory() const { return applicationDirectory; }
    void SetUploadSendParameters(PacketPriority priority, char orderingChannel);
    // Offers every file below applicationDirectory/subdirectory (recursively,
    // with hashes). The list is taken now: files added later are not offered.
    void AddUploadsFromSubdirectory(const char *subdirectory);
    void ClearUploads();
    unsigned int GetNumberOfFilesForUpload() const;
    // Uploads are then sent by reference, read in parts of chunkSize bytes,
    // instead of being loaded whole for each request.
    void SetDownloadRequestIncrementalReadInterface(IncrementalReadInterface *reader, unsigned int chunkSize);

    // Adds the files below subdirectory, with hashes, to list.
    void GenerateHashes(FileList &list, const char *subdirectory, bool useApplicationDirectory);

    // Asks host for the files below its uploadSubdir that localFiles (names
    // relative to this side's root, with hashes) lacks or holds otherwise,
    // to be written below downloadSubdir. Returns the set identifier, or
    // INVALID_FILE_LIST_SET_ID when the transfer cannot receive from host.
    unsigned short DownloadFromSubdirectory(FileList &localFiles, const char *uploadSubdir, const char *downloadSubdir,
                                            bool useApplicationDirectory, SystemAddress host,
                                            FileListTransferCBInterface *userHandler, PacketPriority priority,
                                            char orderingChannel, FileListProgress *cb);
    // The same, describing what downloadSubdir holds now.
    unsigned short DownloadFromSubdirectory(const char *uploadSubdir, const char *downloadSubdir,
                                            bool useApplicationDirectory, SystemAddress host,
                                            FileListTransferCBInterface *userHandler, PacketPriority priority,
                                            char orderingChannel, FileListProgress *cb);

    ReceiveVerdict OnReceive(Packet *packet) override;

  private:
    void OnDownloadRequest(Packet *packet);

    char applicationDirectory[FILE_LIST_MAX_NAME];
    FileListTransfer *fileListTransfer;
    FileList *availableUploads;
    PacketPriority uploadPriority;
    char uploadOrderingChannel;
    IncrementalReadInterface *incrementalReadInterface;
    unsigned int chunkSize;
};

} // namespace Kelvor
