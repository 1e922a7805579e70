// FileListTransfer between two real peers on 127.0.0.1 (and, for what only a
// hostile sender would send, on a bare plugin fed messages directly): sets
// of every shape, reference files in chunks with and without reader
// threads, small-file batching, lost connections and files that shrink
// mid-send, hostile messages, and names that try to leave the download root.
#include "BitStream.h"
#include "DirectoryDeltaTransfer.h"
#include "FileList.h"
#include "FileListTransfer.h"
#include "FileTestSupport.h"
#include "IncrementalReadInterface.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "StringCompressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Kelvor;
using FileTest::PumpUntil;
using FileTest::TemporaryDirectory;
using KelvorTest::LoopbackPeer;

namespace {

typedef FileListTransferCBInterface::OnFileStruct OnFileStruct;
typedef FileListTransferCBInterface::FileProgressStruct FileProgressStruct;
typedef FileListTransferCBInterface::DownloadCompleteStruct DownloadCompleteStruct;

// Holds copies rather than the plugin's pointers, so a test can look at a file long after the
// callback that delivered it has returned. The context comes back from the receiver, which lets a
// test compare it with what the sender put in the list.
struct ReceivedFile {
    std::string name;
    std::string bytes;
    unsigned int index;
    FileListNodeContext context;
};

// One entry per OnFileProgress call. Of the chunk data only its presence is kept, as hasChunkData,
// because partial notices come without a pointer and the tests check just that difference.
struct ReceivedProgress {
    std::string name;
    uint32_t partIndex, partCount, chunkLength, chunkOffset;
    bool hasChunkData;
};

// The receiving application: writes down every call. Runs on the thread
// that calls Receive.
class Recorder : public FileListTransferCBInterface {
  public:
    // Uses the explicit length, so zero bytes inside a file survive the copy. A null data pointer,
    // as can come with an empty file, becomes an empty string instead of being handed to
    // std::string.
    bool OnFile(OnFileStruct *file) override {
        files.push_back({file->fileName,
                         file->fileData != nullptr ? std::string(file->fileData, file->fileByteLength) : std::string(),
                         file->fileIndex, file->context});
        return true;
    }
    // The order matters: the counter and the entry are updated before the hook runs. A hook that
    // tests progress.size() == 1 therefore fires during the first notice, not the second.
    void OnFileProgress(FileProgressStruct *part) override {
        progressSeen.fetch_add(1);
        progress.push_back({part->file->fileName, part->partIndex, part->partCount, part->chunkLength,
                            part->chunkOffset, part->chunkData != nullptr});
        if (onProgress) onProgress(part);
    }
    // Returning false tells the plugin that the handler is done with this set. The tests rely on
    // it: after completion they expect one OnDereference call and an inactive set.
    bool OnDownloadComplete(DownloadCompleteStruct *complete) override {
        completed.push_back(*complete);
        return false;
    }
    // Only counts, and frees nothing. The recorders here live on the stack and are registered with
    // false as the second argument of SetupReceive, so ownership stays with the test.
    void OnDereference() override { ++dereferences; }

    std::vector<ReceivedFile> files;
    std::vector<ReceivedProgress> progress;
    std::vector<DownloadCompleteStruct> completed;
    // Atomic because CountingReader loads it from reader threads while the receiving thread adds
    // to it. The vectors above have no lock and must stay with the thread that calls Receive.
    std::atomic<int> progressSeen{0};
    int dereferences = 0;
    // Optional hook for a test that has to act in the middle of a transfer, such as closing the
    // link or rewriting the source file. An empty function is skipped.
    std::function<void(FileProgressStruct *)> onProgress;
};

// The sending side's observer; pushes may be reported from reader threads.
class PushObserver : public FileListProgress {
  public:
    void OnFilePush(const char *fileName, unsigned int, unsigned int offset, unsigned int bytes, bool done,
                    SystemAddress, unsigned short) override {
        std::lock_guard<std::mutex> hold(mutex);
        pushes.push_back({fileName, offset, bytes, done});
    }
    void OnFilePushesComplete(SystemAddress, unsigned short) override { completes.fetch_add(1); }
    void OnSendAborted(SystemAddress) override { aborts.fetch_add(1); }

    struct Push {
        std::string name;
        unsigned int offset, bytes;
        bool done;
    };
    // Returns a copy made under the lock, so the caller can index and compare it while reader
    // threads may still be adding entries.
    std::vector<Push> Pushes() {
        std::lock_guard<std::mutex> hold(mutex);
        return pushes;
    }
    // Totals over the observer's whole life. A test that sends more than once has to compare
    // against a value taken before the send.
    std::atomic<int> completes{0};
    std::atomic<int> aborts{0};

  private:
    // Guards pushes alone; the two counters are atomic and need no lock.
    std::mutex mutex;
    std::vector<Push> pushes;
};

// Reads from disk, noting how many chunks the receiver had seen when each
// read was made.
class CountingReader : public IncrementalReadInterface {
  public:
    // Keeps a reference, not a value, so that each read sees the current count. The Recorder that
    // owns the counter must outlive the reader, which is why the tests declare it first.
    explicit CountingReader(const std::atomic<int> &seen) : receiverSeen(seen) {}
    // Notes the count before reading, then lets the base class do the real read. The inner block
    // drops the lock before the disk is touched, so two reader threads are not made to take turns
    // on the file access.
    unsigned int GetFilePart(const char *filename, unsigned int startOffset, unsigned int byteCount, void *destination,
                             FileListNodeContext context) override {
        {
            std::lock_guard<std::mutex> hold(mutex);
            seenAtRead.push_back(receiverSeen.load());
        }
        return IncrementalReadInterface::GetFilePart(filename, startOffset, byteCount, destination, context);
    }
    std::vector<int> SeenAtRead() {
        std::lock_guard<std::mutex> hold(mutex);
        return seenAtRead;
    }

  private:
    const std::atomic<int> &receiverSeen;
    std::mutex mutex;
    std::vector<int> seenAtRead;
};

SystemAddress Loopback(unsigned short port) { return SystemAddress("127.0.0.1", port); }

// The two peers live in one process, each with its own transfer plugin. That lets a test hand the
// receiver's set id straight to the sender, where a real application would have to send it across
// first.
class FileListTransferPair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sender.Outcome(), STARTUP_OK);
        ASSERT_EQ(receiver.Outcome(), STARTUP_OK);
        // Plugins and observer are in place before the peers connect, so neither side misses the
        // connection being made or any later event on it.
        sender->AttachPlugin(&senderTransfer);
        receiver->AttachPlugin(&receiverTransfer);
        senderTransfer.AddCallback(&observer);
        ASSERT_TRUE(KelvorTest::ConnectPeers(receiver.Get(), sender.Get(), sender.Port()));
        senderAddress = Loopback(sender.Port());
        receiverAddress = Loopback(receiver.Port());
    }
    // The plugins are declared after the peers and so are destroyed before them. Without detaching
    // here, each peer would be left holding a pointer to a plugin that is gone.
    void TearDown() override {
        sender->DetachPlugin(&senderTransfer);
        receiver->DetachPlugin(&receiverTransfer);
    }

    // Sets up a receive with recorder, sends list and waits for the set to complete.
    bool Transfer(FileList &list, Recorder &recorder, IncrementalReadInterface *reader = nullptr,
                  unsigned int chunkSize = 0) {
        // The receive has to exist before anything is sent, since the set id it returns is what
        // the sender's messages carry. The handler is registered for senderAddress, so the set
        // belongs to that system.
        const unsigned short setId = receiverTransfer.SetupReceive(&recorder, false, senderAddress);
        if (setId == INVALID_FILE_LIST_SET_ID) return false;
        senderTransfer.Send(&list, sender.Get(), receiverAddress, setId, PRIORITY_HIGH, 0, reader, chunkSize);
        return PumpUntil({sender.Get(), receiver.Get()}, [&] { return !recorder.completed.empty(); });
    }

    LoopbackPeer sender, receiver;
    FileListTransfer senderTransfer, receiverTransfer;
    PushObserver observer;
    SystemAddress senderAddress, receiverAddress;
};

TEST_F(FileListTransferPair, InMemorySetsArriveWholeWithTheirContexts) {
    // Asks for a progress notice at every part of a split message. The 300 KB case depends on it
    // for its partial notices.
    receiver->SetSplitMessageProgressInterval(1);
    const struct {
        const char *what;
        // Sizes in bytes, one per file. The last case puts an empty file between two that have
        // data, so a zero length must not end the set early or shift the indexes after it.
        std::vector<size_t> sizes;
    } cases[] = {{"an empty list", {}}, {"0 B", {0}}, {"1 B", {1}}, {"300 KB", {300 * 1024}}, {"three", {5, 0, 7}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FileList list;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // Seeded with the file's position. The checks below call Bytes again with the same
            // size and seed instead of keeping the originals.
            const std::string bytes = FileTest::Bytes(c.sizes[i], static_cast<unsigned>(i));
            list.AddFile(("dir/f" + std::to_string(i)).c_str(), "", bytes.data(), static_cast<uint32_t>(bytes.size()),
                         static_cast<uint32_t>(bytes.size()), FileListNodeContext(3, 100 + i, 200, 300));
        }
        Recorder recorder;
        // The observer belongs to the fixture and keeps counting through all five cases, so only
        // the difference is meaningful.
        const int completesBefore = observer.completes.load();
        const unsigned short setId = receiverTransfer.SetupReceive(&recorder, false, senderAddress);
        // No reader is passed, so the data travels from the list itself and the push is reported
        // complete before Send returns.
        senderTransfer.Send(&list, nullptr, receiverAddress, setId, PRIORITY_HIGH, 0);
        EXPECT_EQ(observer.completes.load(), completesBefore + 1); // nothing waits for an acknowledgement
        ASSERT_TRUE(PumpUntil({sender.Get(), receiver.Get()}, [&] { return !recorder.completed.empty(); }));

        ASSERT_EQ(recorder.completed.size(), 1u);
        EXPECT_EQ(recorder.completed[0].setId, setId);
        // Holds for the empty list too: a set of no files still completes, once, with a count of
        // 0.
        EXPECT_EQ(recorder.completed[0].setFileCount, c.sizes.size());
        EXPECT_EQ(recorder.completed[0].senderAddress, senderAddress);
        ASSERT_EQ(recorder.files.size(), c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(recorder.files[i].name, "dir/f" + std::to_string(i));
            EXPECT_EQ(recorder.files[i].bytes, FileTest::Bytes(c.sizes[i], static_cast<unsigned>(i)));
            EXPECT_EQ(recorder.files[i].index, i);
            EXPECT_EQ(recorder.files[i].context.operation, 3);
            EXPECT_EQ(recorder.files[i].context.userData1, 100 + i);
            EXPECT_EQ(recorder.files[i].context.userData3, 300u);
        }
        // Each file ends with its whole-file notice; a large one is announced
        // part by part while it is still arriving.
        size_t partial = 0, whole = 0;
        for (const ReceivedProgress &p : recorder.progress) {
            // The part count tells the two kinds of notice apart: above 1 it is a partial notice
            // without data, otherwise the notice for a whole file. A 0-byte file still gets the
            // latter, with chunkLength 0 and no data pointer.
            if (p.partCount > 1) {
                ++partial;
                EXPECT_LT(p.partIndex, p.partCount);
                EXPECT_FALSE(p.hasChunkData);
            } else {
                ++whole;
                EXPECT_EQ(p.partIndex, 1u);
                EXPECT_EQ(p.hasChunkData, p.chunkLength > 0);
            }
        }
        EXPECT_EQ(whole, c.sizes.size());
        if (c.sizes.size() == 1 && c.sizes[0] > 100000) {
            // A loose lower bound, because the exact number depends on how the 307,200 bytes were
            // split into datagrams.
            EXPECT_GT(partial, 10u);
        }
        EXPECT_EQ(recorder.dereferences, 1); // the set is over: the receive ends
        EXPECT_FALSE(receiverTransfer.IsHandlerActive(setId));
    }
}

TEST_F(FileListTransferPair, AReferenceFileOfTenChunksComesOneChunkPerAcknowledgement) {
    const unsigned int chunk = 16384;
    TemporaryDirectory directory;
    const std::string bytes = FileTest::Bytes(10 * chunk, 11);
    ASSERT_TRUE(FileTest::WriteFile(directory / "ten.bin", bytes));
    // The run without threads must come first: the threads are started on the fixture's plugin and
    // nothing in the loop stops them again.
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads == 0 ? "read on the thread that receives" : "read on two reader threads");
        if (threads > 0) senderTransfer.StartIncrementalReadThreads(threads);
        FileList list;
        // A reference entry: no data, only the full path for the reader and the length of 163,840
        // bytes, with the last argument set to true. The receiver sees the short name.
        list.AddFile("ten.bin", (directory / "ten.bin").c_str(), nullptr, 10 * chunk, 10 * chunk,
                     FileListNodeContext(), true);
        Recorder recorder;
        CountingReader reader(recorder.progressSeen);
        // The observer still holds the ten pushes of the first run during the second, so the
        // checks below start from this index.
        const size_t pushesBefore = observer.Pushes().size();
        ASSERT_TRUE(Transfer(list, recorder, &reader, chunk));

        ASSERT_EQ(recorder.files.size(), 1u);
        EXPECT_EQ(recorder.files[0].bytes, bytes);
        ASSERT_EQ(recorder.progress.size(), 10u);
        for (uint32_t i = 0; i < 10; ++i) {
            // The count is the file length divided by the chunk length, plus one: 163840 / 16384 +
            // 1 = 11. The index is the offset divided by the chunk length, so the chunk at 49152
            // has index 3 and the last one index 9.
            EXPECT_EQ(recorder.progress[i].partCount, 11u);
            EXPECT_EQ(recorder.progress[i].partIndex, i);
            EXPECT_EQ(recorder.progress[i].chunkOffset, i * chunk);
            EXPECT_EQ(recorder.progress[i].chunkLength, chunk);
        }
        // Chunk k is read once the receiver has had chunk k - 1, not before.
        EXPECT_EQ(reader.SeenAtRead(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        const auto pushes = observer.Pushes();
        ASSERT_EQ(pushes.size() - pushesBefore, 10u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(pushes[pushesBefore + i].offset, i * chunk);
            // Only the push at offset 147456, which reaches the end of the file, may be marked
            // done.
            EXPECT_EQ(pushes[pushesBefore + i].done, i == 9);
        }
        // The receiver can complete the set while its last acknowledgement is still on the way.
        // Pumping on until the sender's count is 0 shows that its record goes away, and keeps the
        // first run from overlapping the second.
        EXPECT_TRUE(PumpUntil({sender.Get(), receiver.Get()},
                              [&] { return senderTransfer.GetPushCountToAddress(receiverAddress) == 0; }));
    }
}

TEST_F(FileListTransferPair, SmallReferenceFilesAreBatchedUpToAChunkPerAcknowledgement) {
    TemporaryDirectory directory;
    FileList list;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "small" + std::to_string(i) + ".bin";
        ASSERT_TRUE(FileTest::WriteFile(directory / name, FileTest::Bytes(1024, static_cast<unsigned>(i))));
        list.AddFile(name.c_str(), (directory / name).c_str(), nullptr, 1024, 1024, FileListNodeContext(), true);
    }
    Recorder recorder;
    CountingReader reader(recorder.progressSeen);
    ASSERT_TRUE(Transfer(list, recorder, &reader, 65536));

    ASSERT_EQ(recorder.files.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(recorder.files[i].bytes, FileTest::Bytes(1024, static_cast<unsigned>(i)));
    int whole = 0, pushed = 0;
    // The part index separates the two message kinds: a whole-file message reports 1, while a push
    // of a single chunk starts at offset 0 and reports 0.
    for (const ReceivedProgress &p : recorder.progress) (p.partIndex == 1 ? whole : pushed) += 1;
    EXPECT_EQ(whole, 18);  // whole-file messages in the first round
    EXPECT_EQ(pushed, 2);  // the nineteenth as a one-chunk push, the twentieth after its acknowledgement
    // Nineteen reads happen before the receiver has seen anything, so each notes 0. By the time
    // the twentieth file is read, the receiver has reported 18 whole files and one push, so that
    // read notes 19.
    const std::vector<int> firstRound(19, 0);
    std::vector<int> expected = firstRound;
    expected.push_back(19);
    EXPECT_EQ(reader.SeenAtRead(), expected);
    const auto pushes = observer.Pushes();
    // The observer hears of reference pushes, not of files sent whole, hence two entries for
    // twenty files.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].name, "small18.bin");
    EXPECT_EQ(pushes[1].name, "small19.bin");
}

TEST_F(FileListTransferPair, ALostConnectionAbortsTheSendAndFreesItsRecord) {
    const unsigned int chunk = 4096;
    TemporaryDirectory directory;
    ASSERT_TRUE(FileTest::WriteFile(directory / "big.bin", FileTest::Bytes(10 * chunk, 3)));
    senderTransfer.StartIncrementalReadThreads(2);
    FileList list;
    list.AddFile("big.bin", (directory / "big.bin").c_str(), nullptr, 10 * chunk, 10 * chunk, FileListNodeContext(),
                 true);
    Recorder recorder;
    recorder.onProgress = [&](FileProgressStruct *) {
        // Closes the link from inside the first progress notice, with nine of the ten chunks still
        // unsent. The size test keeps the call from being repeated should another chunk get
        // through.
        if (recorder.progress.size() == 1) receiver->CloseConnection(senderAddress, true);
    };
    // Sends by hand instead of through Transfer, which waits for a completion that cannot come
    // here.
    const unsigned short setId = receiverTransfer.SetupReceive(&recorder, false, senderAddress);
    IncrementalReadInterface reader;
    senderTransfer.Send(&list, sender.Get(), receiverAddress, setId, PRIORITY_HIGH, 0, &reader, chunk);
    ASSERT_TRUE(PumpUntil({sender.Get(), receiver.Get()}, [&] { return observer.aborts.load() == 1; }));
    // Both counts must be back at zero once the abort is reported. A record left behind would go
    // on counting against this address.
    EXPECT_EQ(senderTransfer.GetPushCountToAddress(receiverAddress), 0u);
    EXPECT_EQ(senderTransfer.GetPendingFilesToAddress(receiverAddress), 0u);
    // The receiving side notices the lost link by itself and lets the handler go without a call to
    // CancelReceive.
    EXPECT_TRUE(PumpUntil({sender.Get(), receiver.Get()}, [&] { return recorder.dereferences == 1; }));
    EXPECT_FALSE(receiverTransfer.IsHandlerActive(setId));
    EXPECT_TRUE(recorder.files.empty());
}

TEST_F(FileListTransferPair, AFileThatShrinksMidSendEndsItsSendInsteadOfSendingNothingForever) {
    const unsigned int chunk = 4096;
    TemporaryDirectory directory;
    const std::string path = directory / "shrinking.bin";
    ASSERT_TRUE(FileTest::WriteFile(path, FileTest::Bytes(10 * chunk, 5)));
    FileList list;
    list.AddFile("shrinking.bin", path.c_str(), nullptr, 10 * chunk, 10 * chunk, FileListNodeContext(), true);
    Recorder recorder;
    recorder.onProgress = [&](FileProgressStruct *) {
        // Cuts the file to 6144 bytes while the first chunk is being reported, so before the
        // second is read. That read starts at 4096 and finds 2048 bytes where 4096 were due.
        if (recorder.progress.size() == 1) FileTest::WriteFile(path, FileTest::Bytes(chunk + chunk / 2, 5));
    };
    IncrementalReadInterface reader;
    const unsigned short setId = receiverTransfer.SetupReceive(&recorder, false, senderAddress);
    senderTransfer.Send(&list, sender.Get(), receiverAddress, setId, PRIORITY_HIGH, 0, &reader, chunk);
    ASSERT_TRUE(PumpUntil({sender.Get(), receiver.Get()}, [&] { return observer.aborts.load() == 1; }));
    EXPECT_EQ(senderTransfer.GetPushCountToAddress(receiverAddress), 0u); // no round can start again
    // The 2048 bytes that were left are not passed on as a chunk: the receiver has seen the first
    // one and nothing more.
    EXPECT_EQ(recorder.progress.size(), 1u);
    EXPECT_TRUE(recorder.files.empty());
    // The link is still up, which shows that the abort came from the short read and not from a
    // lost connection as in the test before.
    EXPECT_EQ(sender->GetConnectionState(receiverAddress), LINK_CONNECTED);
    receiverTransfer.CancelReceive(setId); // the set stays open until the application gives up on it
    EXPECT_EQ(recorder.dereferences, 1);
}

TEST_F(FileListTransferPair, SetupReceiveRefusesASenderThePeerIsNotConnectedTo) {
    // Counts into an int owned by the test, because the handler is given away with true and must
    // not be looked at after SetupReceive returns.
    struct Counting : Recorder {
        explicit Counting(int *count) : counter(count) {}
        void OnDereference() override { ++*counter; }
        int *counter;
    };
    int dereferences = 0;
    // No peer was connected on port 1, so the address is refused. The caller gets no set id and
    // has nothing to cancel, so the refusal itself has to release the handler.
    EXPECT_EQ(receiverTransfer.SetupReceive(new Counting(&dereferences), true, Loopback(1)), INVALID_FILE_LIST_SET_ID);
    EXPECT_EQ(dereferences, 1); // the handler it was given is let go, not leaked
}

// ---------------------------------------------------------------- hostile senders

// Messages as a sender would write them, right or wrong.
struct FileMessage {
    MessageID id = ID_FILE_LIST_TRANSFER_FILE;
    unsigned short setId = 0;
    std::string name = "file.bin";
    uint32_t fileIndex = 0;
    uint32_t announcedLength = 0; // data length (whole file) or file length (chunk)
    uint32_t offset = 0;
    // Kept apart from bytes.size(), so a message can claim more data than it carries.
    uint32_t chunkLength = 0;
    bool last = false;
    std::string bytes;

    // Writes the lengths from the fields as they stand and never checks them against bytes. The
    // field order must match what the plugin reads, with offset, chunk length and last flag
    // present in a reference push only.
    std::vector<unsigned char> Encode() const {
        BitStream out;
        out.Write(id);
        FileListNodeContext().Serialize(&out);
        out.Write(setId);
        StringCompressor::Instance()->EncodeString(name.c_str(), FILE_LIST_MAX_NAME, &out, 0);
        out.WriteCompressed(fileIndex);
        out.WriteCompressed(announcedLength);
        if (id == ID_FILE_LIST_REFERENCE_PUSH) {
            out.WriteCompressed(offset);
            out.WriteCompressed(chunkLength);
            out.Write(last);
        }
        // The fields before this are packed by bits and may end inside a byte. The file data is
        // appended as plain bytes, so it has to begin on a byte boundary.
        out.AlignWriteToByteBoundary();
        std::vector<unsigned char> message(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
        message.insert(message.end(), bytes.begin(), bytes.end());
        return message;
    }
};

// Builds a message whose announced length is right. The hostile cases take one like it and then
// change a single field, so it is clear which lie is being tested.
FileMessage Whole(unsigned short setId, const std::string &name, const std::string &bytes) {
    FileMessage m;
    m.setId = setId;
    m.name = name;
    m.announcedLength = static_cast<uint32_t>(bytes.size());
    m.bytes = bytes;
    return m;
}

// The name and index keep their defaults, so two chunks built with the same set id belong to the
// same file. That is what lets a case pair a good first chunk with a bad second one.
FileMessage Chunk(unsigned short setId, uint32_t fileLength, uint32_t offset, const std::string &bytes, bool last) {
    FileMessage m;
    m.id = ID_FILE_LIST_REFERENCE_PUSH;
    m.setId = setId;
    m.announcedLength = fileLength;
    m.offset = offset;
    m.chunkLength = static_cast<uint32_t>(bytes.size());
    m.bytes = bytes;
    m.last = last;
    return m;
}

TEST(FileListTransferHostile, MessagesThatDoNotFitChangeNothingCostNothingAndAreStillAcknowledged) {
    // The rogue is the system each receive is set up for; the stranger is connected too but owns
    // no set, so its messages fail on their source alone.
    LoopbackPeer receiver, rogue, stranger;
    FileListTransfer transfer;
    receiver->AttachPlugin(&transfer);
    ASSERT_TRUE(KelvorTest::ConnectPeers(rogue.Get(), receiver.Get(), receiver.Port()));
    ASSERT_TRUE(KelvorTest::ConnectPeers(stranger.Get(), receiver.Get(), receiver.Port()));
    const SystemAddress receiverAddress = Loopback(receiver.Port()), rogueAddress = Loopback(rogue.Port());

    typedef std::vector<FileMessage> Messages;
    const struct {
        const char *what;
        KelPeerInterface *from;
        // A function instead of ready messages, because the set id is known only after
        // SetupReceive has run for the case.
        std::function<Messages(unsigned short set)> messages;
        size_t progressAfter; // chunks the handler sees
    } cases[] = {
        {"a whole file from another system", stranger.Get(), [](unsigned short set) { return Messages{Whole(set, "x", "abc")}; }, 0},
        {"a whole file of a set nobody expects", rogue.Get(),
         [](unsigned short set) { return Messages{Whole(static_cast<unsigned short>(set + 1), "x", "abc")}; }, 0},
        {"a whole file longer than its message (1,999,999,999 bytes announced)", rogue.Get(),
         [](unsigned short set) {
             FileMessage bomb = Whole(set, "bomb", "0123456789");
             bomb.announcedLength = 1999999999;
             return Messages{bomb};
         },
         0},
        {"a chunk from another system", stranger.Get(),
         [](unsigned short set) { return Messages{Chunk(set, 10, 0, "0123456789", true)}; }, 0},
        {"a chunk past its file's end", rogue.Get(),
         [](unsigned short set) { return Messages{Chunk(set, 5, 0, "0123456789", false)}; }, 0},
        {"a chunk longer than its message", rogue.Get(),
         [](unsigned short set) {
             FileMessage chunk = Chunk(set, 100, 0, "0123456789", false);
             chunk.chunkLength = 1000;
             return Messages{chunk};
         },
         0},
        {"a last chunk that leaves the file short", rogue.Get(),
         [](unsigned short set) { return Messages{Chunk(set, 20, 0, "0123456789", true)}; }, 0},
        {"a first chunk that does not start its file", rogue.Get(),
         [](unsigned short set) { return Messages{Chunk(set, 20, 10, "0123456789", false)}; }, 0},
        {"a chunk naming another total", rogue.Get(),
         [](unsigned short set) {
             // The first chunk is sound and is reported, bytes 0 to 9 of 20. The second would
             // follow on at offset 10 but names a total of 30, so the handler sees one chunk.
             return Messages{Chunk(set, 20, 0, "0123456789", false), Chunk(set, 30, 10, "0123456789", false)};
         },
         1},
        {"a chunk past a gap", rogue.Get(),
         [](unsigned short set) {
             // Bytes 0 to 9 arrive, then a chunk at offset 20 that leaves 10 to 19 uncovered. Only
             // the first is reported.
             return Messages{Chunk(set, 40, 0, "0123456789", false), Chunk(set, 40, 20, "0123456789", false)};
         },
         1},
        {"a first chunk announcing a file of 4 GB", rogue.Get(),
         [](unsigned short set) { return Messages{Chunk(set, 4000000000u, 0, "0123456789", false)}; }, 1},
    };
    // Both totals run through all the cases and are never reset, so an acknowledgement too many in
    // one case would still upset the next.
    int acknowledgements = 0, expectedAcknowledgements = 0;
    FileTest::AddressSpaceLimit limit;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        const unsigned short set = transfer.SetupReceive(&recorder, false, rogueAddress);
        ASSERT_NE(set, INVALID_FILE_LIST_SET_ID);
        // Created after SetupReceive and anew for each case, so the largest allocation it reports
        // belongs to this case's messages.
        FileTest::AllocationWatch watch;
        for (const FileMessage &m : c.messages(set)) {
            const std::vector<unsigned char> bytes = m.Encode();
            c.from->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
                         DELIVER_RELIABLE_ORDERED, 0, receiverAddress, false);
            // One acknowledgement is due for each chunk, accepted or refused, and none for a
            // whole-file message. A sender waiting on a refused chunk would otherwise be stuck.
            if (m.id == ID_FILE_LIST_REFERENCE_PUSH) ++expectedAcknowledgements;
        }
        // An application message behind them on the same channel arrives
        // once they have all been handled.
        const char sentinel[] = {static_cast<char>(ID_USER_PACKET_ENUM), 's'};
        c.from->Send(sentinel, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, receiverAddress, false);
        bool sentinelArrived = false;
        // Two conditions are needed: the sentinel proves that the receiver is through with the
        // messages, while the acknowledgements travel the other way and may arrive later.
        ASSERT_TRUE(PumpUntil(
            {receiver.Get(), rogue.Get(), stranger.Get()},
            [&] { return sentinelArrived && acknowledgements == expectedAcknowledgements; },
            [&](KelPeerInterface *peer, Packet *packet) {
                if (peer == receiver.Get() && packet->data[0] == ID_USER_PACKET_ENUM) sentinelArrived = true;
                // These packets surface here because the rogue and the stranger have no transfer
                // plugin attached that would consume them.
                if (packet->data[0] == ID_FILE_LIST_REFERENCE_PUSH_ACK) ++acknowledgements;
            }));
        // Announced lengths must not decide how much memory is taken. The chunk that names a
        // 4,000,000,000-byte file is accepted and reported, yet no block of 64 KB may be allocated
        // for its 10 bytes.
        EXPECT_LT(watch.Largest(), 65536u);
        EXPECT_EQ(recorder.progress.size(), c.progressAfter);
        EXPECT_TRUE(recorder.files.empty());
        EXPECT_EQ(receiver->GetConnectionState(rogueAddress), LINK_CONNECTED);
        // The recorder goes out of scope at the end of this pass, so the plugin has to drop its
        // pointer to it first.
        transfer.CancelReceive(set);
    }

    // The receive still works for what fits.
    Recorder recorder;
    const unsigned short set = transfer.SetupReceive(&recorder, false, rogueAddress);
    BitStream header;
    header.Write(static_cast<MessageID>(ID_FILE_LIST_TRANSFER_HEADER));
    header.Write(set);
    header.Write1();
    // Announces 2 files and 13 bytes in total: 3 for the whole file and 10 for the one sent as two
    // chunks of 5. The set completes when both have arrived.
    header.WriteCompressed(static_cast<uint32_t>(2));
    header.WriteCompressed(static_cast<uint32_t>(13));
    rogue->Send(&header, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, receiverAddress, false);
    for (const FileMessage &m : {Whole(set, "whole", "abc"), Chunk(set, 10, 0, "01234", false),
                                 Chunk(set, 10, 5, "56789", true)}) {
        const std::vector<unsigned char> bytes = m.Encode();
        rogue->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
                    DELIVER_RELIABLE_ORDERED, 0, receiverAddress, false);
    }
    ASSERT_TRUE(PumpUntil({receiver.Get(), rogue.Get()}, [&] { return !recorder.completed.empty(); }));
    ASSERT_EQ(recorder.files.size(), 2u);
    EXPECT_EQ(recorder.files[0].bytes, "abc");
    EXPECT_EQ(recorder.files[1].bytes, "0123456789");
    // The plugin is declared after the peers and is destroyed before them, so it is detached while
    // both still exist.
    receiver->DetachPlugin(&transfer);
}

// Without a peer, a message to oneself goes straight to the plugin's own
// OnReceive: a bare plugin is fed what a hostile uploader would send.
Packet BarePacket(std::vector<unsigned char> &bytes) {
    // The packet points into the caller's vector and owns nothing. The vector must stay alive and
    // unresized until OnReceive has returned.
    Packet packet;
    // Matches the address the bare tests give to SetupReceive, so the message counts as coming
    // from the system that the set expects.
    packet.systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet.guid = UNASSIGNED_KELVOR_GUID;
    packet.length = static_cast<uint32_t>(bytes.size());
    packet.bitSize = packet.length * 8;
    packet.data = bytes.data();
    packet.separateData = false;
    packet.generatedLocally = false;
    return packet;
}

TEST(FileListTransferBare, NamesFromARogueUploaderReachTheHandlerButNeverLeaveTheRoot) {
    const char *names[] = {"a/b.txt", ".env", "../up", "a/../../up", "/abs", "\\abs", "C:x", "a\\..\\..\\x"};
    // The download root is a directory inside this one, so a name such as ../up that climbs one
    // level would land in the container and show up in the tree read below.
    TemporaryDirectory container("container");
    Recorder recorder;
    FileListTransfer transfer;
    DDTCallback *writer = new DDTCallback;
    std::snprintf(writer->localDirectory, sizeof(writer->localDirectory), "%s/root/", container.Path().c_str());
    // The writer is handed over to the plugin, while the recorder behind it stays on the stack. It
    // is declared before the plugin and so outlives it.
    writer->userHandler = &recorder;
    const unsigned short set = transfer.SetupReceive(writer, true, UNASSIGNED_SYSTEM_ADDRESS);
    for (const char *name : names) {
        std::vector<unsigned char> bytes = Whole(set, name, "data").Encode();
        Packet packet = BarePacket(bytes);
        // A message with a refused name is consumed like any other; the refusal shows only in what
        // is written to disk.
        EXPECT_EQ(transfer.OnReceive(&packet), VERDICT_CONSUME);
    }
    ASSERT_EQ(recorder.files.size(), 8u);
    // The handler gets the names exactly as sent, including the unusable ones, so an application
    // that builds paths from them has to check them itself.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(recorder.files[i].name, names[i]);
    const std::map<std::string, std::string> tree = FileTest::ReadTree(container.Path());
    // Two of the eight names end up on disk. The leading dot in .env does not make it an escape,
    // while the backslash and drive-letter forms are refused even where a file system would take
    // them as ordinary characters.
    const std::map<std::string, std::string> expected = {{"root/a/b.txt", "data"}, {"root/.env", "data"}};
    EXPECT_EQ(tree, expected);
    EXPECT_FALSE(FileTest::Exists("/abs"));
}

TEST(FileListTransferBare, ProgressOfAChunkIsCountedInPartsOfTheFirstPartsLength) {
    Recorder recorder;
    FileListTransfer transfer;
    const unsigned short set = transfer.SetupReceive(&recorder, false, UNASSIGNED_SYSTEM_ADDRESS);
    const std::vector<unsigned char> chunk = Chunk(set, 1000, 0, std::string(100, 'c'), false).Encode();
    // A first part of no length holds no header to read, so nothing is
    // reported and nothing is divided by it.
    for (uint32_t partLength : {0u, static_cast<uint32_t>(chunk.size())}) {
        // The layout is one id byte, then three 4-byte numbers at offsets 1, 5 and 9, then the
        // first part of the split message. The offsets are unaligned, hence memcpy.
        std::vector<unsigned char> bytes(13);
        bytes[0] = ID_DOWNLOAD_PROGRESS;
        const uint32_t partsReceived = 1, partCount = 3;
        std::memcpy(&bytes[1], &partsReceived, 4);
        std::memcpy(&bytes[5], &partCount, 4);
        std::memcpy(&bytes[9], &partLength, 4);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        Packet packet = BarePacket(bytes);
        EXPECT_EQ(transfer.OnReceive(&packet), VERDICT_CONSUME);
    }
    // Two packets went in and one notice came out, the one with a real part length.
    ASSERT_EQ(recorder.progress.size(), 1u);
    const uint32_t partLength = static_cast<uint32_t>(chunk.size());
    // The total of 3 parts in the packet is not what gets reported. The count comes from the
    // file's 1000 bytes: with a first part of 130 bytes, say, it would be 1000 / 130 + 1 = 8.
    EXPECT_EQ(recorder.progress[0].partCount, 1000u / partLength + 1);
    EXPECT_EQ(recorder.progress[0].partIndex, 1u);
    EXPECT_FALSE(recorder.progress[0].hasChunkData);
    EXPECT_TRUE(recorder.files.empty());
}

} // namespace
