// DirectoryDeltaTransfer between two real peers on 127.0.0.1: a download
// writes what the downloader lacks below its own directory, a second one
// over an unchanged tree moves nothing, a change of the same length is
// fetched again; a requester cannot pile up uploads; and, on Linux, the
// kelvor tool shares a tree and downloads it whole.
#include "BitStream.h"
#include "DirectoryDeltaTransfer.h"
#include "FileListTransfer.h"
#include "FileTestSupport.h"
#include "IncrementalReadInterface.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "StringCompressor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace Kelvor;
using FileTest::PumpUntil;
using FileTest::TemporaryDirectory;
using KelvorTest::LoopbackPeer;

namespace {

// Relative paths mapped to whole file contents, so one comparison with what ReadTree finds checks
// names, bytes and the absence of extra files at once.
typedef std::map<std::string, std::string> Tree;

// Handler that notes what a transfer reports. Download polls completed to know when to stop
// pumping, and the tests then read names and announced.
class Recorder : public FileListTransferCBInterface {
  public:
    bool OnFile(OnFileStruct *file) override {
        names.push_back(file->fileName);
        return true;
    }
    void OnFileProgress(FileProgressStruct *) override {}
    // A set of no files still ends here, and that is how an up-to-date download shows itself:
    // completed turns true while announced is 0 and names stays empty.
    bool OnDownloadComplete(DownloadCompleteStruct *complete) override {
        completed = true;
        announced = complete->setFileCount;
        return false;
    }
    std::vector<std::string> names;
    bool completed = false;
    uint32_t announced = 0;
};

SystemAddress Loopback(unsigned short port) { return SystemAddress("127.0.0.1", port); }

// Each side has a FileListTransfer and a DirectoryDeltaTransfer over it.
struct SyncSide {
    // The delta plugin moves its files through the transfer plugin, so it gets that pointer before
    // either of them is attached to the peer.
    SyncSide() {
        delta.SetFileListTransferPlugin(&transfer);
        peer->AttachPlugin(&transfer);
        peer->AttachPlugin(&delta);
    }
    // Members die in reverse order of declaration, the plugins before the peer. Detaching in the
    // destructor body comes before all of that, so the peer does not outlive plugins it still
    // points to.
    ~SyncSide() {
        peer->DetachPlugin(&delta);
        peer->DetachPlugin(&transfer);
    }
    LoopbackPeer peer;
    FileListTransfer transfer;
    DirectoryDeltaTransfer delta;
};

// Fixture with one connected pair: the uploader offers files from below up, the downloader writes
// below down.
class DirectorySync : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test runs on an
        // unconnected pair.
        ASSERT_TRUE(KelvorTest::ConnectPeers(downloader.peer.Get(), uploader.peer.Get(), uploader.peer.Port()));
        uploader.delta.SetApplicationDirectory(up.Path().c_str());
        downloader.delta.SetApplicationDirectory(down.Path().c_str());
    }

    // One download from the uploader's "levels" into "cache"; the names the
    // handler was given.
    Recorder Download(bool useApplicationDirectory, const char *downloadSubdir = "cache") {
        Recorder recorder;
        const unsigned short set =
            downloader.delta.DownloadFromSubdirectory("levels", downloadSubdir, useApplicationDirectory,
                                                      Loopback(uploader.peer.Port()), &recorder, PRIORITY_HIGH, 0, nullptr);
        EXPECT_NE(set, INVALID_FILE_LIST_SET_ID);
        // Both peers live in this process, so both must be pumped: the uploader to answer the
        // request, the downloader to take the files. The wait also covers a set of no files,
        // because completion is reported for that too.
        EXPECT_TRUE(PumpUntil({uploader.peer.Get(), downloader.peer.Get()}, [&] { return recorder.completed; }));
        return recorder;
    }

    // Declared before the two sides and therefore destroyed after them, so the directories exist
    // as long as the plugins that use them.
    TemporaryDirectory up{"up"}, down{"down"};
    SyncSide uploader, downloader;
};

TEST_F(DirectorySync, SendsOnlyWhatIsMissingOrDifferentAndWritesItBelowTheDownloadDirectory) {
    IncrementalReadInterface reader;
    // The whole scenario runs once with a null reader and once with a reader and a chunk size of
    // 1000. In the second pass a.dat with its 5000 bytes spans several chunks, while b.dat with 10
    // bytes fits into one.
    for (bool byReference : {false, true}) {
        SCOPED_TRACE(byReference ? "read in chunks" : "loaded whole");
        // Without this the second pass would find the files of the first one in the cache, and its
        // first download would not announce both files.
        FileTest::RemoveTree(down.Path());
        uploader.delta.SetDownloadRequestIncrementalReadInterface(byReference ? &reader : nullptr, 1000);
        // Also puts back the byte that the previous pass edited at its end.
        ASSERT_TRUE(FileTest::WriteFile(up / "levels/a.dat", FileTest::Bytes(5000, 1)));
        ASSERT_TRUE(FileTest::WriteFile(up / "levels/maps/b.dat", FileTest::Bytes(10, 2)));
        ASSERT_TRUE(FileTest::WriteFile(up / "other/c.dat", "not below levels"));
        // Drops the list of the previous pass. The list is rebuilt whenever files change on disk,
        // so that it describes the present bytes.
        uploader.delta.ClearUploads();
        uploader.delta.AddUploadsFromSubdirectory("levels");
        // Two files, a.dat and maps/b.dat: the walk goes into nested directories, and other/c.dat
        // lies beside "levels" and is not offered.
        ASSERT_EQ(uploader.delta.GetNumberOfFilesForUpload(), 2u);

        Recorder first = Download(true);
        EXPECT_EQ(first.announced, 2u);
        // The requested subdirectory is replaced by the download directory and the rest of the
        // path is kept: levels/maps/b.dat becomes cache/maps/b.dat.
        const Tree expected = {{"cache/a.dat", FileTest::Bytes(5000, 1)}, {"cache/maps/b.dat", FileTest::Bytes(10, 2)}};
        EXPECT_EQ(FileTest::ReadTree(down.Path()), expected);

        Recorder again = Download(true); // nothing changed: a header of no files
        EXPECT_EQ(again.announced, 0u);
        EXPECT_TRUE(again.names.empty());

        std::string edited = FileTest::Bytes(5000, 1);
        // Flipping the lowest bit of one byte leaves 5000 bytes, so a comparison of sizes sees no
        // change and only the content can give it away.
        edited[4000] ^= 1; // same length, other bytes
        ASSERT_TRUE(FileTest::WriteFile(up / "levels/a.dat", edited));
        uploader.delta.ClearUploads();
        uploader.delta.AddUploadsFromSubdirectory("levels");
        Recorder changed = Download(true);
        // The untouched b.dat must not come again. The handler sees the uploader's name with
        // "levels/" in front, although the file is written to cache/a.dat.
        EXPECT_EQ(changed.names, std::vector<std::string>{"levels/a.dat"});
        std::string written;
        ASSERT_TRUE(FileTest::ReadFile(down / "cache/a.dat", &written));
        EXPECT_EQ(written, edited);
    }
}

TEST_F(DirectorySync, WithoutTheApplicationDirectoryTheDownloadGoesBelowTheWorkingDirectory) {
    ASSERT_TRUE(FileTest::WriteFile(up / "levels/a.dat", "level"));
    uploader.delta.AddUploadsFromSubdirectory("levels");
    TemporaryDirectory cache("cache");
    // With false the given path is used as it stands and is not joined to the downloader's
    // application directory, which must therefore stay empty.
    Recorder recorder = Download(false, cache.Path().c_str());
    EXPECT_EQ(recorder.names, std::vector<std::string>{"levels/a.dat"});
    // Only the part after the requested "levels" is appended to the target, so levels/a.dat lands
    // as a.dat.
    EXPECT_EQ(FileTest::ReadTree(cache.Path()), (Tree{{"a.dat", "level"}}));
    EXPECT_TRUE(FileTest::ReadTree(down.Path()).empty());
}

TEST_F(DirectorySync, ARequesterCannotPileUpUploads) {
    // A plain peer asks again and again and never acknowledges a chunk, so
    // every upload it gets stays in progress.
    IncrementalReadInterface reader;
    uploader.delta.SetDownloadRequestIncrementalReadInterface(&reader, 1000);
    // At 1000 bytes a chunk this file cannot go out in one piece, so an upload that gets no
    // acknowledgement remains unfinished and can be counted at the end.
    ASSERT_TRUE(FileTest::WriteFile(up / "levels/big.dat", FileTest::Bytes(100000, 3)));
    uploader.delta.AddUploadsFromSubdirectory("levels");
    // This peer has no file plugins attached, so nothing on its side replies to the chunks it
    // receives.
    LoopbackPeer rogue;
    ASSERT_TRUE(KelvorTest::ConnectPeers(rogue.Get(), uploader.peer.Get(), uploader.peer.Port()));
    const SystemAddress uploaderAddress = Loopback(uploader.peer.Port());
    // Three times as many requests as the limit allows, each with its own set number, so they
    // cannot be taken for repeats of one request.
    for (unsigned short set = 0; set < 3 * DDT_MAX_UPLOADS_PER_SYSTEM; ++set) {
        // The request is built by hand, and the fields must be written in the order in which the
        // uploader reads them: message id, set number, two strings, then the list of files the
        // requester already has.
        BitStream request;
        request.Write(static_cast<MessageID>(ID_DDT_DOWNLOAD_REQUEST));
        request.Write(set);
        StringCompressor::Instance()->EncodeString("levels", 256, &request, 0);
        StringCompressor::Instance()->EncodeString("", 256, &request, 0);
        // An empty list says that the requester has nothing yet, so every request asks for big.dat
        // in full.
        FileList().Serialize(&request);
        rogue->Send(&request, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, uploaderAddress, false);
    }
    const char sentinel[] = {static_cast<char>(ID_USER_PACKET_ENUM)};
    // Sent reliably and in order on the same channel as the requests, so its arrival proves that
    // the uploader has received every request before it. Counting earlier could find fewer uploads
    // merely because requests were still on the way.
    rogue->Send(sentinel, 1, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, uploaderAddress, false);
    bool sentinelArrived = false;
    ASSERT_TRUE(PumpUntil({uploader.peer.Get(), rogue.Get()}, [&] { return sentinelArrived; },
                          [&](KelPeerInterface *peer, Packet *packet) {
                              if (peer == uploader.peer.Get() && packet->data[0] == ID_USER_PACKET_ENUM)
                                  sentinelArrived = true;
                          }));
    // The count must equal the limit exactly: fewer would mean that permitted uploads were turned
    // away, more that the limit did not hold.
    EXPECT_EQ(uploader.transfer.GetPushCountToAddress(Loopback(rogue.Port())), DDT_MAX_UPLOADS_PER_SYSTEM);
}

TEST(DirectoryDeltaTransferSettings, ApplicationDirectoryAndShortNames) {
    DirectoryDeltaTransfer delta;
    delta.SetApplicationDirectory("data");
    // A slash is added only where none ends the path. A final backslash counts as one, so the next
    // case comes back unchanged.
    EXPECT_STREQ(delta.GetApplicationDirectory(), "data/");
    delta.SetApplicationDirectory("data\\");
    EXPECT_STREQ(delta.GetApplicationDirectory(), "data\\");
    // An empty directory stays empty. Turned into "/" it would name the root of the file system
    // instead of the working directory.
    delta.SetApplicationDirectory("");
    EXPECT_STREQ(delta.GetApplicationDirectory(), "");

    // A name no longer than the uploader's subdirectory reaches the
    // application but is not written.
    TemporaryDirectory root;
    Recorder recorder;
    DDTCallback callback;
    callback.remotePrefixLength = 7; // "levels/"
    // The path ends in a slash because the rest of the file name is put directly behind it.
    std::snprintf(callback.localDirectory, sizeof(callback.localDirectory), "%s/", root.Path().c_str());
    callback.userHandler = &recorder;
    char bytes[] = "x";
    // With a prefix of 7 characters, "levels/" leaves nothing to name a file, while "levels/a"
    // leaves "a" and is written to root/a. Both reach the recorder under their full names.
    for (const char *name : {"levels/", "levels/a"}) {
        FileListTransferCBInterface::OnFileStruct file;
        std::snprintf(file.fileName, sizeof(file.fileName), "%s", name);
        file.fileData = bytes;
        file.fileByteLength = 1;
        EXPECT_TRUE(callback.OnFile(&file));
    }
    EXPECT_EQ(recorder.names, (std::vector<std::string>{"levels/", "levels/a"}));
    EXPECT_EQ(FileTest::ReadTree(root.Path()), (Tree{{"a", "x"}}));
}

#if defined(KELVOR_CLI_PATH)
// A tree of 200 files in nested directories, most small, the largest 5 MB.
Tree SampleTree() {
    Tree tree;
    for (unsigned i = 0; i < 200; ++i) {
        // File 0 has 5 MiB, files 1, 51, 101 and 151 have 300000 bytes, and the rest stay below
        // 9000: file 2 gets 15838 % 9000 = 6838.
        const size_t size = i == 0 ? 5 * 1024 * 1024 : i % 50 == 1 ? 300000 : (i * 7919u) % 9000;
        // The two remainders spread the files over 12 directories, and the number in the name
        // keeps paths distinct: file 5 is d1/e2/f5.bin.
        const std::string path = "d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
        tree[path] = FileTest::Bytes(size, i);
    }
    return tree;
}

// `kelvor serve --share` running in the background, stopped by its id.
class ShareServer {
  public:
    explicit ShareServer(const std::string &directory, const std::string &options = "") {
        // Port 0 lets the system choose a free port. Only the server's output is redirected, so
        // what the shell command itself prints is the process id from "echo $!".
        const FileTest::ShellResult started = FileTest::RunShellCommand(
            std::string(KELVOR_CLI_PATH) + " serve --bind 127.0.0.1 --port 0 --share " + directory + " " + options +
            " > " + output.Path() + "/out 2>&1 & echo $!");
        pid = started.output.substr(0, started.output.find_first_not_of("0123456789"));
        // Polls about every 10 ms for at least a minute. If the server never announces itself,
        // port stays empty, which the tests check before going on.
        for (int attempt = 0; attempt < 6000 && port.empty(); ++attempt) {
            std::string text;
            FileTest::ReadFile(output / "out", &text);
            const size_t at = text.find("serving on 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port = text.substr(at + 21, text.find(',', at) - at - 21);
            else FileTest::RunShellCommand("sleep 0.01");
        }
    }
    ~ShareServer() {
        // "kill -0" sends no signal and only asks whether the process exists. Looping on it keeps
        // the output directory, destroyed after this body, in place until the server has gone.
        if (!pid.empty()) FileTest::RunShellCommand("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.01; done");
    }
    std::string Output() const {
        std::string text;
        FileTest::ReadFile(output / "out", &text);
        return text;
    }
    std::string port;

  private:
    TemporaryDirectory output{"serve"};
    std::string pid;
};

TEST(KelvorShare, DownloadMakesAnIdenticalTreeAndASecondRunMovesNothing) {
    TemporaryDirectory share("share"), destination("dest");
    const Tree tree = SampleTree();
    for (const auto &file : tree) ASSERT_TRUE(FileTest::WriteFile(share / file.first, file.second));
    ShareServer server(share.Path());
    ASSERT_FALSE(server.port.empty()) << server.Output();
    EXPECT_NE(server.Output().find("anyone who can connect may download"), std::string::npos);

    const std::string download = std::string(KELVOR_CLI_PATH) + " download 127.0.0.1 " + server.port + " ";
    const FileTest::ShellResult first = FileTest::RunShellCommand(download + destination.Path());
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("received 200 of 200 files"), std::string::npos) << first.output;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two trees of several megabytes.
    EXPECT_TRUE(FileTest::ReadTree(destination.Path()) == tree);

    const FileTest::ShellResult second = FileTest::RunShellCommand(download + destination.Path());
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("is up to date: nothing to receive"), std::string::npos) << second.output;

    TemporaryDirectory part("part");
    const FileTest::ShellResult subdirectory = FileTest::RunShellCommand(download + part.Path() + " --subdir d1/e2");
    EXPECT_EQ(subdirectory.status, 0) << subdirectory.output;
    Tree below;
    // The expected names lose the six characters of "d1/e2/", as the tool writes the
    // subdirectory's contents directly into the target: d1/e2/f5.bin becomes f5.bin.
    for (const auto &file : tree)
        if (file.first.rfind("d1/e2/", 0) == 0) below[file.first.substr(6)] = file.second;
    // Guards the next check, which would also pass with two empty trees.
    EXPECT_FALSE(below.empty());
    EXPECT_TRUE(FileTest::ReadTree(part.Path()) == below);
}

TEST(KelvorShare, FailuresAndWrongUsage) {
    TemporaryDirectory share("share"), scratch("scratch");
    ASSERT_TRUE(FileTest::WriteFile(share / "a.txt", "a"));
    // A regular file in the place of a parent directory, so the first case cannot create
    // "file/below".
    ASSERT_TRUE(FileTest::WriteFile(scratch / "file", "not a directory"));
    ShareServer server(share.Path(), "--password secret");
    ASSERT_FALSE(server.port.empty()) << server.Output();
    const std::string cli = KELVOR_CLI_PATH;
    // Each row gives the arguments, the exit status and a piece of the expected output. In these
    // rows status 1 goes with a command that was understood but could not be carried out, and 2
    // with arguments that were rejected.
    const struct {
        std::string arguments;
        int status;
        const char *says;
    } cases[] = {
        {"download 127.0.0.1 " + server.port + " " + scratch.Path() + "/file/below", 1, "cannot write to"},
        {"download 127.0.0.1 " + server.port + " " + scratch.Path() + "/ok --password wrong", 1, "refused by"},
        {"download 127.0.0.1 " + server.port + " " + scratch.Path() + "/ok --password secret", 0, "received 1 of 1"},
        {"download 127.0.0.1 1 " + scratch.Path() + "/none --timeout 500", 1, "no answer"},
        {"download 127.0.0.1", 2, "usage"},
        {"download 127.0.0.1 0 x", 2, "PORT must be"},
        {"serve --port 0 --share " + scratch.Path() + "/missing", 1, "not a readable directory"},
        {"serve --port 0 --chunk 4096", 2, "need --share"},
    };
    // The rows run in order against one server, so the accepted download also shows that the
    // refusal just before it, with the same target, did not stop the server from serving.
    for (const auto &c : cases) {
        const FileTest::ShellResult result = FileTest::RunShellCommand(cli + " " + c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << c.arguments << "\n" << result.output;
    }
}
#endif

} // namespace
