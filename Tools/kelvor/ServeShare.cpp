// kelvor serve --share DIR: offers DIR's tree to `kelvor download` (and any
// DirectoryDeltaTransfer downloader): each request gets the files it lacks or
// holds otherwise, read from disk a chunk at a time.
#include "Options.h"
#include "Printing.h"
#include "ServeRole.h"

#include "DirectoryDeltaTransfer.h"
#include "FileListTransfer.h"
#include "FileOperations.h"
#include "IncrementalReadInterface.h"

#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Used when --chunk is absent. The help text below states it as 1 MiB, so the two must change
// together.
const long long DEFAULT_CHUNK_BYTES = 1048576;

// One line per upload that ends; the notices may come from reader threads.
class UploadReport : public FileListProgress {
  public:
    void OnFilePushesComplete(SystemAddress target, unsigned short setId) override {
        Line("upload of set %u to %s complete", setId, AddressText(target).c_str());
    }
    void OnSendAborted(SystemAddress target) override {
        Line("upload to %s aborted (connection lost, or a file changed on disk)", AddressText(target).c_str());
    }
};

// Joins three library objects: delta answers the download requests, transfer sends the files and
// reader supplies them from disk in chunks. Attach creates them and Stop destroys them, while
// report is a plain member that has to outlive transfer's use of it.
class ShareRole : public ServeRole {
  public:
    bool Wanted(Options &options, std::string *error) override {
        if (!options.Has("share")) {
            // Returning false with error set marks a misused option; returning false with error
            // untouched just means the role was not asked for.
            if (options.Has("chunk") || options.Has("threads")) *error = "--chunk and --threads need --share";
            return false;
        }
        directory = options.Text("share", "");
        if (directory.empty()) {
            *error = "--share needs a directory";
            return false;
        }
        // Chunks run from 1 KiB to 256 MiB and threads from 0 to 64, so the later casts to
        // unsigned int and int lose nothing.
        if (!options.Number("chunk", 1024, 268435456, DEFAULT_CHUNK_BYTES, &chunkBytes) ||
            !options.Number("threads", 0, 64, 0, &threads)) {
            *error = options.Error();
            return false;
        }
        return true;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        // Checked before anything is created, so after a failure here the pointers are still null
        // and Stop returns at once.
        if (!FileOperations::DirectoryExists(directory.c_str())) {
            *error = "cannot share " + directory + ": not a readable directory";
            return false;
        }
        transfer = FileListTransfer::GetInstance();
        delta = DirectoryDeltaTransfer::GetInstance();
        reader = IncrementalReadInterface::GetInstance();
        // report is handed over by address, so it must not move or go away while transfer exists.
        transfer->AddCallback(&report);
        delta->SetApplicationDirectory(directory.c_str());
        delta->SetFileListTransferPlugin(transfer);
        delta->SetDownloadRequestIncrementalReadInterface(reader, static_cast<unsigned int>(chunkBytes));
        // Null names no subdirectory, so the whole tree is offered. The application directory has
        // to be set before this call, since the files are looked up from there.
        delta->AddUploadsFromSubdirectory(nullptr);
        // delta relies on transfer, so transfer is attached first and Stop detaches them in the
        // opposite order.
        peer->AttachPlugin(transfer);
        peer->AttachPlugin(delta);
        return true;
    }

    void Started(KelPeerInterface *) override {
        // The reader pool stops with the peer, so it starts after Startup.
        if (threads > 0) transfer->StartIncrementalReadThreads(static_cast<int>(threads));
        // The temporary string with the thread count lives until the end of this full statement,
        // so its c_str() is still valid while Line formats the text.
        Line("sharing %s: %u files, in chunks of %lld bytes%s; anyone who can connect may download them",
             delta->GetApplicationDirectory(), delta->GetNumberOfFilesForUpload(), chunkBytes,
             threads > 0 ? (", read on " + std::to_string(threads) + " threads").c_str() : "");
    }

    void Stop(KelPeerInterface *peer) override {
        // transfer stands for all three objects, because Attach creates them together. It is
        // nulled at the end, so a second Stop does nothing.
        if (transfer == nullptr) return;
        peer->DetachPlugin(delta);
        peer->DetachPlugin(transfer);
        // Both plugins have left the peer by now, and delta goes before the transfer and reader it
        // was given.
        DirectoryDeltaTransfer::DestroyInstance(delta);
        FileListTransfer::DestroyInstance(transfer);
        IncrementalReadInterface::DestroyInstance(reader);
        transfer = nullptr;
    }

  private:
    std::string directory;
    long long chunkBytes = DEFAULT_CHUNK_BYTES;
    long long threads = 0;
    FileListTransfer *transfer = nullptr;
    DirectoryDeltaTransfer *delta = nullptr;
    IncrementalReadInterface *reader = nullptr;
    UploadReport report;
};

const ServeRoleRegistration registration({"[--share DIR [--chunk BYTES] [--threads N]]",
                                          "offer DIR's files to kelvor download: each request gets the files it\n"
                                          "lacks or holds otherwise, read in chunks of BYTES (1 MiB), on N\n"
                                          "reader threads (0: the serving thread); hidden files, links and\n"
                                          "devices are left out. Anyone who can connect may download them:\n"
                                          "use --password-file to limit who can",
                                          {"share", "chunk", "threads"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new ShareRole); }});

} // namespace

} // namespace KelvorTool
