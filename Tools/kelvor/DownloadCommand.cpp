// kelvor download: brings a local directory up to date with the one a
// `kelvor serve --share` offers. It tells the server which files it has
// (names and hashes) and receives only those missing or different.
#include "Commands.h"
#include "Options.h"
#include "PasswordFile.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "DirectoryDeltaTransfer.h"
#include "FileListTransfer.h"
#include "FileOperations.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const DOWNLOAD_USAGE =
    "usage: kelvor download HOST PORT DEST [--subdir S] [--password-file FILE] [--timeout MS]\n";
const TimeMS PROGRESS_INTERVAL_MS = 250;
// Split messages report their progress every this many parts.
const int SPLIT_PROGRESS_PARTS = 64;

struct Settings {
    std::string host;
    unsigned short port = 0;
    std::string destination;
    std::string subdirectory;
    std::string password;
    TimeMS timeoutMS = 10000;
};

int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"subdir", "password-file", "timeout"});
    long long port = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 3) problem = "needs HOST, PORT and DEST";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Number("timeout", 1, 3600000, 10000, &timeout)) problem = options.Error();
    else if (options.Text("subdir", "").size() >= DDT_MAX_SUBDIRECTORY) problem = "--subdir is too long";
    if (problem.empty()) ReadConnectionPassword(options, &settings->password, &problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor download: %s\n%s", problem.c_str(), DOWNLOAD_USAGE);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->destination = options.Positional()[2];
    settings->subdirectory = options.Text("subdir", "");
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

// DEST exists (made if need be) and a file can be written in it.
bool PrepareDestination(const std::string &destination) {
    if (!FileOperations::WriteFileWithDirectories(destination.c_str(), nullptr, 0)) return false;
    const std::string probe = destination + "/.kelvor-download-probe";
    if (!FileOperations::WriteFileWithDirectories(probe.c_str(), "", 0)) return false;
    FileOperations::RemoveFile(probe.c_str());
    return true;
}

// What the server's files do to DEST, one line each, and progress a few
// times a second.
class DownloadReport : public FileListTransferCBInterface {
  public:
    DownloadReport(const std::string &destinationDirectory, size_t prefixLength)
        : destination(destinationDirectory), prefix(prefixLength), start(GetTimeUS()) {}

    bool OnFile(OnFileStruct *file) override {
        lastActivity = GetTimeMS();
        const char *relative = std::strlen(file->fileName) > prefix ? file->fileName + prefix : "";
        if (!FileOperations::IsSafeRelativePath(relative)) {
            Line("refused %s: the name leads outside %s", file->fileName, destination.c_str());
            ++failures;
        } else if (!Written(relative, file->fileByteLength)) {
            Line("could not write %s/%s", destination.c_str(), relative);
            ++failures;
        } else {
            Line("received %s (%u bytes)", relative, file->fileByteLength);
            ++files;
            bytes += file->fileByteLength;
        }
        return true;
    }

    void OnFileProgress(FileProgressStruct *progress) override {
        lastActivity = GetTimeMS();
        if (ElapsedMS(lastActivity, lastProgressLine) < PROGRESS_INTERVAL_MS) return;
        lastProgressLine = lastActivity;
        Line("progress: %u of %u bytes, file %u of %u", progress->file->setBytesDone, progress->file->setByteLength,
             files + failures + 1, progress->file->setFileCount);
    }

    bool OnDownloadComplete(DownloadCompleteStruct *complete) override {
        lastActivity = GetTimeMS();
        announcedFiles = complete->setFileCount;
        done = true;
        return false;
    }

    void PrintTotals() const {
        const double seconds = static_cast<double>(GetTimeUS() - start) / 1e6;
        if (announcedFiles == 0) {
            Line("%s is up to date: nothing to receive (%.2f s)", destination.c_str(), seconds);
            return;
        }
        Line("received %u of %u files, %llu bytes in %.2f s (%.1f MB/s)%s", files, announcedFiles, bytes, seconds,
             seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0,
             failures > 0 ? (", " + std::to_string(failures) + " not written").c_str() : "");
    }

    bool done = false;
    unsigned failures = 0;
    TimeMS lastActivity = GetTimeMS();

  private:
    // The transfer wrote the file (DDTCallback) before telling us; check it.
    bool Written(const char *relative, uint32_t length) const {
        const std::string path = destination + "/" + relative;
        return FileOperations::FileExists(path.c_str()) && FileOperations::GetFileLength(path.c_str()) == length;
    }

    std::string destination;
    size_t prefix;
    TimeUS start;
    TimeMS lastProgressLine = 0;
    unsigned files = 0;
    unsigned announcedFiles = 0;
    unsigned long long bytes = 0;
};

// Ends the receive of a download that is given up, while its report still exists.
struct ReceiveGuard {
    ~ReceiveGuard() {
        if (transfer->IsHandlerActive(setId)) transfer->CancelReceive(setId);
    }
    FileListTransfer *transfer;
    unsigned short setId;
};

// Runs the download; true when the whole set arrived and was written.
bool Download(KelPeerInterface *peer, FileListTransfer *transfer, DirectoryDeltaTransfer *delta, SystemAddress server,
              const Settings &settings) {
    const std::string &subdirectory = settings.subdirectory;
    size_t prefix = 0;
    if (!subdirectory.empty()) prefix = subdirectory.size() + (FileOperations::IsSlash(subdirectory.back()) ? 0 : 1);
    DownloadReport report(settings.destination, prefix);
    const unsigned short setId = delta->DownloadFromSubdirectory(subdirectory.empty() ? nullptr : subdirectory.c_str(),
                                                                 nullptr, true, server, &report, PRIORITY_HIGH, 0,
                                                                 nullptr);
    if (setId == INVALID_FILE_LIST_SET_ID) {
        Line("cannot receive from %s", AddressText(server).c_str());
        return false;
    }
    const ReceiveGuard guard{transfer, setId};
    Line("asked %s for %s%s", AddressText(server).c_str(), subdirectory.empty() ? "its files" : subdirectory.c_str(),
         subdirectory.empty() ? "" : " (a subdirectory)");
    while (!report.done) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            peer->DeallocatePacket(packet);
            if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) {
                Line("%s %s before the download completed",
                     id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by", AddressText(server).c_str());
                return false;
            }
        }
        if (report.done) break;
        if (ElapsedMS(GetTimeMS(), report.lastActivity) > settings.timeoutMS) {
            Line("nothing from %s for %u ms: giving up", AddressText(server).c_str(),
                 static_cast<unsigned>(settings.timeoutMS));
            return false;
        }
        peer->WaitForPacket(5);
    }
    report.PrintTotals();
    return report.failures == 0;
}

} // namespace

int DownloadCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParseSettings(arguments, &settings)) return usage;
    if (!PrepareDestination(settings.destination)) {
        std::fprintf(stderr, "kelvor download: cannot write to %s\n", settings.destination.c_str());
        return 1;
    }

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    FileListTransfer *transfer = FileListTransfer::GetInstance();
    DirectoryDeltaTransfer *delta = DirectoryDeltaTransfer::GetInstance();
    delta->SetApplicationDirectory(settings.destination.c_str());
    delta->SetFileListTransferPlugin(transfer);
    peer->AttachPlugin(transfer);
    peer->AttachPlugin(delta);
    peer->SetSplitMessageProgressInterval(SPLIT_PROGRESS_PARTS);

    int status = 1;
    SocketDescriptor descriptor(0, nullptr);
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor download: cannot open a UDP socket\n");
    } else {
        const SystemAddress server =
            ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, nullptr, settings.password);
        if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            status = Download(peer, transfer, delta, server, settings) ? 0 : 1;
            peer->CloseConnection(server, true);
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(delta);
    peer->DetachPlugin(transfer);
    DirectoryDeltaTransfer::DestroyInstance(delta);
    FileListTransfer::DestroyInstance(transfer);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"download", "HOST PORT DEST [--subdir S] [--password-file FILE] [--timeout MS]",
                                        "bring DEST up to date with the files a kelvor serve --share offers\n"
                                        "(below its subdirectory S): only files missing from DEST or different\n"
                                        "are sent; progress a few times a second, a line per file, then\n"
                                        "totals; exits 0 only when every file arrived and was written;\n"
                                        "--timeout is the longest wait for the server (10000 ms)",
                                        DownloadCommand, 35, nullptr});

} // namespace KelvorTool
