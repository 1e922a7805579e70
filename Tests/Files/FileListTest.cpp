// FileList and FileOperations: adding and replacing files, the wire form bit
// for bit, the content hash, directory walks, comparisons with another list
// and with the disk, hostile streams, and the names a list may write.
#include "BitStream.h"
#include "FileList.h"
#include "FileOperations.h"
#include "FileTestSupport.h"
#include "KelPlatform.h"
#include "StringCompressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Kelvor;
using FileTest::TemporaryDirectory;

namespace {

std::string NodeData(const FileListNode &node) {
    // Built from pointer and length, so zero bytes inside hashes and file contents survive. A node
    // without data gives an empty string.
    return node.data != nullptr ? std::string(node.data, node.dataLength) : std::string();
}

// The set drops order and repeats, so tests that care about the position of a node or the number
// of nodes look at list.files itself.
std::set<std::string> Names(const FileList &list) {
    std::set<std::string> names;
    for (unsigned int i = 0; i < list.files.Size(); ++i) names.insert(list.files[i].filename.C_String());
    return names;
}

// SuperFastHash written out from its definition, independently of the
// library: 16-bit little-endian words, the length as the first seed, blocks
// of 65536 bytes each seeding the next.
uint32_t ReferenceBlockHash(const unsigned char *p, size_t length, uint32_t h) {
    // An empty block hashes to 0 whatever seed it is given.
    if (length == 0) return 0;
    // Four bytes go into each round, and the 0 to 3 bytes left over are mixed in afterwards: a
    // length of 7 means one round and a tail of 3.
    const size_t rem = length & 3;
    for (size_t n = length >> 2; n > 0; --n, p += 4) {
        // Putting the word together from single bytes gives the same value on machines of either
        // byte order. The sums are meant to wrap at 32 bits, which unsigned arithmetic guarantees.
        h += static_cast<uint32_t>(p[0] | (p[1] << 8));
        const uint32_t tmp = (static_cast<uint32_t>(p[2] | (p[3] << 8)) << 11) ^ h;
        h = (h << 16) ^ tmp;
        h += h >> 11;
    }
    // Each tail length has its own shifts, and a tail of 0 goes straight to the final mixing.
    if (rem == 3) {
        h += static_cast<uint32_t>(p[0] | (p[1] << 8));
        h ^= h << 16;
        // The odd last byte is taken as signed: 0xFF becomes -1 and fills the upper bits before
        // the shift. Read as unsigned, bytes from 0x80 upwards would give another hash. The tail
        // of one byte below follows the same rule.
        h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[2]))) << 18;
        h += h >> 11;
    } else if (rem == 2) {
        h += static_cast<uint32_t>(p[0] | (p[1] << 8));
        h ^= h << 11;
        h += h >> 17;
    } else if (rem == 1) {
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[0])));
        h ^= h << 10;
        h += h >> 1;
    }
    // Final mixing, in which the order of the shifts is part of the definition, so that the last
    // bytes read also reach distant bits of the result.
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h;
}

// Hash of a whole file in the form a node stores it: four bytes in front of, or in place of, the
// contents.
std::string ReferenceHashBytes(const std::string &bytes) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // The total length seeds the first block, and the result of each block seeds the next, so the
    // hash depends on the order of the blocks and not only on their contents.
    uint32_t h = static_cast<uint32_t>(bytes.size());
    for (size_t at = 0; at < bytes.size(); at += 65536)
        h = ReferenceBlockHash(p + at, bytes.size() - at < 65536 ? bytes.size() - at : 65536, h);
    if (bytes.empty()) h = 0;
    // The highest byte goes first on every machine, so 0xD2BE198A is stored as D2 BE 19 8A. The
    // string is built with an explicit length because any of the four bytes may be zero.
    const char stored[4] = {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
                            static_cast<char>(h)};
    return std::string(stored, 4);
}

TEST(FileListAddFile, ReplacesANodeOnlyWhenItsLengthsOrBytesDiffer) {
    FileList list;
    list.AddFile("a", "disk/a", "111", 3, 3, FileListNodeContext());
    list.AddFile("b", "disk/b", "222", 3, 3, FileListNodeContext());
    // Name, lengths and bytes all match the first node, so the whole call is dropped, including
    // its new path and its context with operation 9.
    list.AddFile("a", "elsewhere", "111", 3, 3, FileListNodeContext(9, 0, 0, 0)); // same bytes: nothing
    ASSERT_EQ(list.files.Size(), 2u);
    EXPECT_STREQ(list.files[0].filename.C_String(), "a");
    EXPECT_STREQ(list.files[0].fullPath.C_String(), "disk/a");
    EXPECT_EQ(list.files[0].context.operation, 0);

    // A replacement does not keep its position, so an index into the list taken before such a call
    // may name another file afterwards.
    list.AddFile("a", "disk/a2", "112", 3, 3, FileListNodeContext()); // other bytes: the old node goes, the new one is last
    ASSERT_EQ(list.files.Size(), 2u);
    EXPECT_STREQ(list.files[0].filename.C_String(), "b");
    EXPECT_STREQ(list.files[1].filename.C_String(), "a");
    EXPECT_EQ(NodeData(list.files[1]), "112");
    // The context points at the bytes the node itself holds. A pointer left over from the replaced
    // node would lead to the old contents.
    EXPECT_EQ(list.files[1].context.dataPointer, list.files[1].data);
    EXPECT_EQ(list.files[1].context.dataSize, 3u);

    list.AddFile("A", "x", "112", 3, 3, FileListNodeContext()); // names are case-sensitive
    EXPECT_EQ(list.files.Size(), 3u);
    // A name one character over the limit is not shortened but refused, so the list keeps its
    // three nodes.
    list.AddFile(std::string(FILE_LIST_MAX_NAME + 1, 'n').c_str(), "x", "1", 1, 1, FileListNodeContext());
    EXPECT_EQ(list.files.Size(), 3u);
    EXPECT_EQ(FileListNodeContext().userData3, 0u); // a default context carries zeros, never leftovers
    EXPECT_EQ(FileListNodeContext().dataPointer, nullptr);
}

TEST(FileListSerialization, RoundTripKeepsWhatTheWireCarries) {
    FileList list;
    // The path on disk and the last context value, 99, are set here to show further down that
    // neither travels.
    list.AddFile("dir/one.bin", "/somewhere/one.bin", "abcdef", 6, 6, FileListNodeContext(7, 70000, 3, 99));
    // Four bytes of data stand for a file of 10000, so the two lengths differ and both must be
    // sent.
    list.AddFile("hash-only", "/h", "\x01\x02\x03\x04", 4, 10000, FileListNodeContext(1, 2, 3, 4), true);
    list.AddFile("empty", "/e", nullptr, 0, 0, FileListNodeContext());
    BitStream stream;
    list.Serialize(&stream);

    FileList copy;
    ASSERT_TRUE(copy.Deserialize(&stream));
    ASSERT_EQ(copy.files.Size(), 3u);
    const FileListNode &one = copy.files[0], &hash = copy.files[1], &empty = copy.files[2];
    EXPECT_STREQ(one.filename.C_String(), "dir/one.bin");
    // The sender's path is not in the stream, so the receiver uses the file name for it.
    EXPECT_STREQ(one.fullPath.C_String(), "dir/one.bin");
    EXPECT_EQ(NodeData(one), "abcdef");
    EXPECT_EQ(one.fileLength, 6u);
    EXPECT_EQ(one.context.operation, 7);
    EXPECT_EQ(one.context.userData1, 70000u);
    EXPECT_EQ(one.context.userData2, 3u);
    // Only the operation and the first two user values are written, and the third comes back as
    // zero.
    EXPECT_EQ(one.context.userData3, 0u);
    EXPECT_EQ(NodeData(hash), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(hash.fileLength, 10000u);
    // The node was added as a reference, but that mark is not part of the wire form.
    EXPECT_FALSE(hash.isReference);
    // A file without data comes back with a null pointer and not with an empty buffer.
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.dataLength, 0u);
    EXPECT_EQ(empty.fileLength, 0u);
}

TEST(FileListSerialization, ExactBitsOfASmallList) {
    FileList list;
    list.AddFile("a.txt", "p", "xyz", 3, 3, FileListNodeContext(1, 2, 3, 4));
    list.AddFile("h", "p", "\xAA\xBB\xCC\xDD", 4, 10000, FileListNodeContext());
    BitStream actual;
    list.Serialize(&actual);

    // The layout by hand: count; per file operation, userData1, userData2,
    // name, "has data" bit, data length and the bytes right after it (not
    // aligned), then "file length equals data length" or the file length.
    BitStream expected;
    // The casts matter: WriteCompressed encodes by the width of its argument, so a count written
    // as another type would take other bits.
    expected.WriteCompressed(static_cast<uint32_t>(2));
    expected.WriteCompressed(static_cast<unsigned char>(1));
    expected.WriteCompressed(static_cast<uint32_t>(2));
    expected.WriteCompressed(static_cast<uint32_t>(3));
    StringCompressor::Instance()->EncodeString("a.txt", 512, &expected, 0);
    expected.Write1();
    expected.WriteCompressed(static_cast<uint32_t>(3));
    expected.Write("xyz", 3);
    expected.Write1(); // one bit: the file length is the data length
    expected.WriteCompressed(static_cast<unsigned char>(0));
    expected.WriteCompressed(static_cast<uint32_t>(0));
    expected.WriteCompressed(static_cast<uint32_t>(0));
    StringCompressor::Instance()->EncodeString("h", 512, &expected, 0);
    expected.Write1();
    expected.WriteCompressed(static_cast<uint32_t>(4));
    expected.Write("\xAA\xBB\xCC\xDD", 4);
    expected.Write0();
    expected.WriteCompressed(static_cast<uint32_t>(10000)); // a hash-only node names its file's length

    // The bit counts are compared first, since memcmp takes its length from the expected stream
    // alone and would read past a shorter one.
    ASSERT_EQ(actual.GetNumberOfBitsUsed(), expected.GetNumberOfBitsUsed());
    EXPECT_EQ(std::memcmp(actual.GetData(), expected.GetData(), expected.GetNumberOfBytesUsed()), 0);
    // The data of the first file starts off a byte boundary.
    EXPECT_NE(expected.GetNumberOfBitsUsed() % 8, 0u);
}

TEST(FileListSerialization, HostileStreamsFailFastAndCostNothing) {
    // One malformed stream and the number of files the list must hold after refusing it.
    struct Case {
        const char *what;
        std::function<void(BitStream *)> write;
        unsigned int filesAfter; // the list held one file before
    };
    // Writes only the head of a file: operation, two user values and name. Each case adds the data
    // bit and the lengths itself, so it can go wrong or stop at a chosen field.
    auto validFile = [](BitStream *s, const char *name) {
        s->WriteCompressed(static_cast<unsigned char>(0));
        s->WriteCompressed(static_cast<uint32_t>(0));
        s->WriteCompressed(static_cast<uint32_t>(0));
        StringCompressor::Instance()->EncodeString(name, 512, s, 0);
    };
    // The outcome depends on how far reading gets. A count over the limit is refused before the
    // list is emptied, so the earlier file stays. With an acceptable count the list is emptied
    // first, and afterwards it holds only the files that were read completely.
    const std::vector<Case> cases = {
        {"a count of 10001 leaves the list as it was",
         [](BitStream *s) { s->WriteCompressed(static_cast<uint32_t>(FILE_LIST_MAX_FILES + 1)); }, 1},
        {"a length of 1,999,999,999 with 10 bytes behind it",
         [&](BitStream *s) {
             s->WriteCompressed(static_cast<uint32_t>(1));
             validFile(s, "bomb");
             s->Write1();
             // The length is far beyond the ten bytes that follow, so it has to be checked before
             // memory is reserved for it.
             s->WriteCompressed(static_cast<uint32_t>(1999999999));
             s->Write("0123456789", 10);
         },
         0},
        {"a length over the limit keeps the files read before it",
         [&](BitStream *s) {
             s->WriteCompressed(static_cast<uint32_t>(2));
             validFile(s, "kept");
             // These two bits complete "kept": no data, and a file length equal to the data
             // length, so 0. It is in the list before "over" fails, which is why one file remains.
             s->Write0();
             s->Write1();
             validFile(s, "over");
             s->Write1();
             s->WriteCompressed(static_cast<uint32_t>(FILE_LIST_MAX_DATA_BYTES + 1));
         },
         1},
        {"a stream that ends inside a name",
         [](BitStream *s) {
             s->WriteCompressed(static_cast<uint32_t>(1));
             s->WriteCompressed(static_cast<unsigned char>(0));
         },
         0},
        {"a stream that ends before the last field of a file",
         [&](BitStream *s) {
             s->WriteCompressed(static_cast<uint32_t>(1));
             validFile(s, "short");
             // Says that there is no data, and the stream ends where the bit about the file length
             // should follow. A file that lacks its last field is not added.
             s->Write0();
         },
         0},
        {"a count of 10000 with nothing behind it",
         [](BitStream *s) { s->WriteCompressed(static_cast<uint32_t>(FILE_LIST_MAX_FILES)); }, 0},
    };
    // Stands for the whole loop, so a huge reservation in any case meets a limit.
    FileTest::AddressSpaceLimit limit;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BitStream stream;
        c.write(&stream);
        FileList list;
        list.AddFile("before", "before", "b", 1, 1, FileListNodeContext());
        // Created after the stream and the list are filled, so it sees what Deserialize itself
        // allocates.
        FileTest::AllocationWatch watch;
        EXPECT_FALSE(list.Deserialize(&stream));
        // No single allocation may reach 4096 bytes. That rules out reserving the announced
        // 1,999,999,999 bytes, and also room for 10000 nodes on the word of a count with nothing
        // behind it.
        EXPECT_LT(watch.Largest(), 4096u);
        EXPECT_EQ(list.files.Size(), c.filesAfter);
    }
}

TEST(FileListHash, Of200KBFileIsSuperFastHashOverBlocksStoredBigEndian) {
    // The reference itself, against the published value.
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Checked fatally, because the later hash comparisons in this test mean nothing if the
    // reference is wrong. The length 3 is also the seed, and the input has no full round, so this
    // covers the tail of three bytes.
    ASSERT_EQ(ReferenceBlockHash(abc, 3, 3), 0xD2BE198Au);

    TemporaryDirectory root;
    // 204800 bytes are three blocks of 65536, together 196608, and a rest of 8192. The file thus
    // tests the chaining of blocks as well as a last block that is not full.
    const std::string bytes = FileTest::Bytes(200 * 1024, 7); // three whole blocks and a part
    ASSERT_TRUE(FileTest::WriteFile(root / "big.bin", bytes));
    const std::string hash = ReferenceHashBytes(bytes);

    FileList hashOnly, hashAndData, populated;
    // The first flag asks for the hash and the second for the contents, and the three lists reach
    // the same hash by different ways.
    hashOnly.AddFilesFromDirectory(root.Path().c_str(), nullptr, true, false, false, FileListNodeContext());
    hashAndData.AddFilesFromDirectory(root.Path().c_str(), nullptr, true, true, false, FileListNodeContext());
    ASSERT_EQ(hashOnly.files.Size(), 1u);
    ASSERT_EQ(hashAndData.files.Size(), 1u);
    EXPECT_EQ(NodeData(hashOnly.files[0]), hash);
    // The length is that of the file on disk, although the node holds only the four bytes of the
    // hash.
    EXPECT_EQ(hashOnly.files[0].fileLength, bytes.size());
    // With both requested the hash comes first and the contents follow it directly, so the data is
    // four bytes longer than the file.
    EXPECT_EQ(NodeData(hashAndData.files[0]), hash + bytes);

    // Entered with no data and length 0, so the hash and the length found below can only come from
    // the disk.
    populated.AddFile("big.bin", "x", nullptr, 0, 0, FileListNodeContext());
    populated.PopulateDataFromDisk(root.Path().c_str(), false, true, false);
    ASSERT_EQ(populated.files.Size(), 1u);
    EXPECT_EQ(NodeData(populated.files[0]), hash);
    EXPECT_EQ(populated.files[0].fileLength, bytes.size());
}

TEST(FileListWalk, ListsRegularFilesAndSkipsHiddenEntriesLinksAndFifos) {
    TemporaryDirectory outside("outside");
    TemporaryDirectory root;
    ASSERT_TRUE(FileTest::WriteFile(root / "a.txt", "a"));
    ASSERT_TRUE(FileTest::WriteFile(root / ".env", "secret"));
    ASSERT_TRUE(FileTest::WriteFile(root / "sub/b.txt", "bb"));
    // The file name has no leading dot, only its directory has. It must be left out because the
    // walk does not enter hidden directories.
    ASSERT_TRUE(FileTest::WriteFile(root / "sub/.git/config", "c"));
    ASSERT_TRUE(FileTest::WriteFile(outside / "passwd", "not yours"));
    ASSERT_TRUE(FileTest::WriteFile(outside / "inner/file", "neither"));
#if defined(__linux__)
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The target is made absolute because a relative one is resolved from the directory of the
    // link. It would then lead nowhere, and the walk would skip it for being broken and not for
    // being a link.
    ASSERT_EQ(symlink((std::string(cwd) + "/" + outside.Path() + "/passwd").c_str(), (root / "link").c_str()), 0);
    // A link to a directory needs its own check: following it would list inner/file under a name
    // that seems to lie below the root.
    ASSERT_EQ(symlink((std::string(cwd) + "/" + outside.Path() + "/inner").c_str(), (root / "dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0); // reading it would block the walk
#endif
    // Names stay relative to the root even when the walk starts in a subdirectory, so "sub" yields
    // sub/b.txt and not b.txt. A slash after the subdirectory makes no difference.
    const struct {
        const char *subDirectory;
        bool recursive;
        std::set<std::string> names;
    } cases[] = {
        {nullptr, true, {"a.txt", "sub/b.txt"}},
        {nullptr, false, {"a.txt"}},
        {"sub", true, {"sub/b.txt"}},
        {"sub/", false, {"sub/b.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.subDirectory ? c.subDirectory : "(root)") + (c.recursive ? ", recursive" : ""));
        FileList list;
        list.AddFilesFromDirectory(root.Path().c_str(), c.subDirectory, false, true, c.recursive, FileListNodeContext());
        EXPECT_EQ(Names(list), c.names);
        for (unsigned int i = 0; i < list.files.Size(); ++i) {
            std::string onDisk;
            // The stored path must open the file as it is, while the listed name is only relative
            // to the root.
            ASSERT_TRUE(FileTest::ReadFile(list.files[i].fullPath.C_String(), &onDisk));
            EXPECT_EQ(NodeData(list.files[i]), onDisk);
            EXPECT_EQ(list.files[i].fileLength, onDisk.size());
        }
    }
}

TEST(FileOperations, IsSafeRelativePathRefusesEveryWayOut) {
    // A path is judged by its components. Dots within a name, a leading dot and a lone "." pass,
    // while ".." is refused wherever it stands. "..." and ".. " are refused too, as Windows drops
    // trailing dots and spaces from names. Backslashes count as separators, and a drive letter is
    // refused even without a slash after it.
    const struct {
        const char *path;
        bool safe;
    } cases[] = {
        {"a/b.txt", true},   {".env", true},      {"a..b.txt", true},   {"a/./b", true},   {"x", true},
        {"../up", false},    {"a/../../up", false}, {"/abs", false},    {"\\abs", false},  {"C:x", false},
        {"c:\\x", false},    {"a\\..\\..\\x", false}, {"..", false},    {"a/..", false},   {"a/.../b", false},
        {"a/.. /b", false},  {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(FileOperations::IsSafeRelativePath(c.path), c.safe) << c.path;
    EXPECT_FALSE(FileOperations::IsSafeRelativePath(nullptr));
    // Read as a C string this would end after "a" and look harmless. The length of 10 covers the
    // characters behind the NUL, so the path must be refused.
    EXPECT_FALSE(FileOperations::IsSafeRelativePath("a\0/../../x", 10)); // a NUL inside the given length
    EXPECT_TRUE(FileOperations::IsSafeRelativePath("a/b", 3));
}

TEST(FileOperations, PathTextHelpers) {
    // Columns: the input, the text and return value of FixEndingSlash, then the results of
    // AddSlash and QuoteIfSpaces. FixEndingSlash adds a backslash but leaves an existing slash of
    // either kind, while AddSlash always ends in "/" and turns a final backslash into one.
    const struct {
        const char *in;
        const char *fixed;
        bool appended;
        const char *slashed;
        const char *quoted;
    } cases[] = {
        {"data", "data\\", true, "data/", "data"},
        {"data/", "data/", false, "data/", "data/"},
        {"da ta\\", "da ta\\", false, "da ta/", "\"da ta\\\""},
        {" ", " \\", true, " /", "\" \""},
    };
    for (const auto &c : cases) {
        // The helpers change the text in place, so each gets its own copy, in a buffer with room
        // for the characters it may add.
        char fixed[64], slashed[64], quoted[64];
        std::strcpy(fixed, c.in);
        std::strcpy(slashed, c.in);
        std::strcpy(quoted, c.in);
        EXPECT_EQ(FileList::FixEndingSlash(fixed), c.appended) << c.in;
        FileOperations::AddSlash(slashed);
        FileOperations::QuoteIfSpaces(quoted);
        EXPECT_STREQ(fixed, c.fixed);
        EXPECT_STREQ(slashed, c.slashed);
        EXPECT_STREQ(quoted, c.quoted);
    }
}

TEST(FileOperations, WriteFileWithDirectoriesMakesTheWayAndWritesExactly) {
    TemporaryDirectory root;
    // None of the directories exist yet, and the backslash is taken as a separator: the file ends
    // up in a/b/c, as the read below confirms.
    EXPECT_TRUE(FileOperations::WriteFileWithDirectories((root / "a/b\\c/file.bin").c_str(), "12345", 5));
    std::string bytes;
    ASSERT_TRUE(FileTest::ReadFile(root / "a/b/c/file.bin", &bytes));
    EXPECT_EQ(bytes, "12345");
    // The new contents are shorter than the old, so without truncation "9" would be followed by
    // "2345".
    EXPECT_TRUE(FileOperations::WriteFileWithDirectories((root / "a/b/c/file.bin").c_str(), "9", 1)); // truncates
    ASSERT_TRUE(FileTest::ReadFile(root / "a/b/c/file.bin", &bytes));
    EXPECT_EQ(bytes, "9");
    EXPECT_EQ(FileOperations::GetFileLength((root / "a/b/c/file.bin").c_str()), 1u);

    // Length 0 with a pointer makes an empty file, whereas a null pointer further down makes the
    // path itself a directory.
    EXPECT_TRUE(FileOperations::WriteFileWithDirectories((root / "empty.bin").c_str(), "", 0));
    ASSERT_TRUE(FileTest::ReadFile(root / "empty.bin", &bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(FileOperations::WriteFileWithDirectories((root / "made/dir").c_str(), nullptr, 0));
    EXPECT_TRUE(FileOperations::DirectoryExists((root / "made/dir").c_str()));

    // Three ways to fail: no path at all, a name of 300 characters where file systems usually stop
    // at 255, and a path that would need the regular file empty.bin to be a directory.
    EXPECT_FALSE(FileOperations::WriteFileWithDirectories("", "x", 1));
    EXPECT_FALSE(FileOperations::WriteFileWithDirectories((root / std::string(300, 'n')).c_str(), "x", 1));
    EXPECT_FALSE(FileOperations::WriteFileWithDirectories((root / "empty.bin/under").c_str(), "x", 1));
}

TEST(FileListDisk, WriteAndDeleteStopAtTheFirstUnsafeNameAndNothingLandsOutside) {
    const struct {
        const char *name;
        bool written;
    } cases[] = {
        {"a/b.txt", true}, {".env", true},   {"../up", false}, {"a/../../up", false},
        {"/abs", false},   {"\\abs", false}, {"C:x", false},   {"a\\..\\..\\x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory container("container");
        // The root lies one level below the container, so a name that climbs out by one step, such
        // as "../up", would land where ReadTree can still see it.
        const std::string root = container / "root";
        FileList list;
        list.AddFile(c.name, "", "data", 4, 4, FileListNodeContext());
        list.WriteDataToDisk(root.c_str());
        const auto tree = FileTest::ReadTree(container.Path());
        // Whatever was written must lie below root/. The absolute name cannot show up in this tree
        // and is looked for on its own below.
        for (const auto &file : tree) EXPECT_EQ(file.first.rfind("root/", 0), 0u) << file.first;
        // An empty tree also shows that a refused name leaves no file behind under some altered
        // form.
        EXPECT_EQ(tree.size(), c.written ? 1u : 0u);
        EXPECT_FALSE(FileTest::Exists("/abs"));
    }

    TemporaryDirectory root;
    FileList list;
    list.AddFile("first.txt", "", "1", 1, 1, FileListNodeContext());
    list.AddFile("empty.txt", "", nullptr, 0, 0, FileListNodeContext());
    // Placed between two ordinary names: those before it are handled, and after.txt shows whether
    // the work goes on past the refused one.
    list.AddFile("../escape.txt", "", "2", 1, 1, FileListNodeContext());
    list.AddFile("after.txt", "", "3", 1, 1, FileListNodeContext());
    list.WriteDataToDisk(root.Path().c_str());
    // The node without data still produces a file, an empty one, and after.txt is absent because
    // writing stopped before it.
    const std::map<std::string, std::string> written = {{"first.txt", "1"}, {"empty.txt", ""}};
    EXPECT_EQ(FileTest::ReadTree(root.Path()), written);

    // Created by hand, so its survival shows that deletion stopped at the refused name too and did
    // not just find nothing there.
    ASSERT_TRUE(FileTest::WriteFile(root / "after.txt", "3"));
    list.DeleteFiles(root.Path().c_str());
    const std::map<std::string, std::string> left = {{"after.txt", "3"}};
    EXPECT_EQ(FileTest::ReadTree(root.Path()), left);
}

TEST(FileListDelta, ComparesNamesBelowEachSidesSubdirectoryIgnoringCase) {
    FileList local;
    // The one node with a different case in both directory and file name. It has to match "a.DAT"
    // on the other side and so stay out of the result.
    local.AddFile("Levels/A.dat", "up/Levels/A.dat", "hash", 4, 100, FileListNodeContext(5, 5, 5, 5));
    local.AddFile("levels/b.dat", "up/levels/b.dat", "hash", 4, 100, FileListNodeContext());
    local.AddFile("levels/c.dat", "up/levels/c.dat", "new!", 4, 100, FileListNodeContext());
    // Shares its first letters with "levels" but lies in another directory, so comparing only the
    // leading characters would wrongly include it.
    local.AddFile("levelsx/d.dat", "up/levelsx/d.dat", "hash", 4, 100, FileListNodeContext());
    local.AddFile("other/e.dat", "up/other/e.dat", "hash", 4, 100, FileListNodeContext());

    // The remote subdirectory may be given with or without its final slash, or be null when the
    // names have no prefix. All three must give the same difference.
    const struct {
        const char *remotePrefix;
        const char *remoteSubdir;
    } remotes[] = {{"cache/", "cache/"}, {"cache/", "cache"}, {"", nullptr}};
    for (const auto &r : remotes) {
        SCOPED_TRACE(std::string("remote names below '") + r.remotePrefix + "'");
        FileList remote;
        remote.AddFile((std::string(r.remotePrefix) + "a.DAT").c_str(), "", "hash", 4, 100, FileListNodeContext());
        // The lengths are equal here, so only the four bytes of data tell this file from the local
        // one.
        remote.AddFile((std::string(r.remotePrefix) + "c.dat").c_str(), "", "old!", 4, 100, FileListNodeContext());
        FileList delta;
        local.GetDeltaToCurrent(&remote, &delta, "levels", r.remoteSubdir);
        // a.dat matches; b.dat is missing, c.dat differs; levelsx and other are not below "levels".
        EXPECT_EQ(Names(delta), (std::set<std::string>{"levels/b.dat", "levels/c.dat"}));
        // The result names what is to be fetched and carries no contents: the file length of 100
        // is kept, the stored hash is left out.
        for (unsigned int i = 0; i < delta.files.Size(); ++i) {
            EXPECT_EQ(delta.files[i].data, nullptr);
            EXPECT_EQ(delta.files[i].fileLength, 100u);
            EXPECT_EQ(delta.files[i].context.operation, 0);
        }
    }
    // Against an empty list and with no subdirectories given, nothing is filtered or matched, so
    // all five local files come back.
    FileList nothing, everything;
    local.GetDeltaToCurrent(&nothing, &everything, nullptr, nullptr);
    EXPECT_EQ(everything.files.Size(), local.files.Size());
}

TEST(FileListDisk, ListsMissingOrChangedFilesAndRefillsFromDisk) {
    TemporaryDirectory root;
    ASSERT_TRUE(FileTest::WriteFile(root / "same.bin", "same"));
    ASSERT_TRUE(FileTest::WriteFile(root / "edited.bin", "edit"));
    ASSERT_TRUE(FileTest::WriteFile(root / "grown.bin", "grown!"));
    // The list holds hashes only, and each entry meets the disk in another way: same content, same
    // size with other bytes, another size, and no file at all.
    FileList known;
    known.AddFile("same.bin", "", ReferenceHashBytes("same").data(), 4, 4, FileListNodeContext());
    known.AddFile("edited.bin", "", ReferenceHashBytes("EDIT").data(), 4, 4, FileListNodeContext());
    // Describes the five bytes of "grown", while the disk holds the six of "grown!".
    known.AddFile("grown.bin", "", ReferenceHashBytes("grown").data(), 4, 5, FileListNodeContext());
    known.AddFile("gone.bin", "", ReferenceHashBytes("gone").data(), 4, 4, FileListNodeContext());

    FileList changed;
    known.ListMissingOrChangedFiles(root.Path().c_str(), &changed, false, false);
    ASSERT_EQ(Names(changed), (std::set<std::string>{"edited.bin", "grown.bin", "gone.bin"}));
    for (unsigned int i = 0; i < changed.files.Size(); ++i) {
        const FileListNode &node = changed.files[i];
        const std::string name = node.filename.C_String();
        if (name == "edited.bin") {
            // The entry carries the hash of what is on disk now, not the outdated one from the
            // known list.
            EXPECT_EQ(NodeData(node), ReferenceHashBytes("edit")); // hashed, as the size is the same
        } else if (name == "grown.bin") {
            EXPECT_EQ(node.fileLength, 6u); // the disk's size, not hashed
            EXPECT_EQ(node.data, nullptr);
        } else {
            // A file that is gone is reported with length 0, which sets it apart from a changed
            // one that has a size.
            EXPECT_EQ(node.fileLength, 0u);
        }
    }

    // The flags ask for contents, for hashes, and for dropping entries whose file cannot be found,
    // so gone.bin leaves the list and three remain.
    known.PopulateDataFromDisk(root.Path().c_str(), true, true, true);
    ASSERT_EQ(Names(known), (std::set<std::string>{"same.bin", "edited.bin", "grown.bin"}));
    for (unsigned int i = 0; i < known.files.Size(); ++i) {
        std::string onDisk;
        ASSERT_TRUE(FileTest::ReadFile(root / known.files[i].filename.C_String(), &onDisk));
        // Old hashes and lengths are replaced by what the disk holds, so grown.bin now has length
        // 6 and ten bytes of data, the hash included.
        EXPECT_EQ(NodeData(known.files[i]), ReferenceHashBytes(onDisk) + onDisk);
        EXPECT_EQ(known.files[i].fileLength, onDisk.size());
    }
    known.FlagFilesAsReferences(); // the hash no longer matches the length: the bytes will come from disk
    for (unsigned int i = 0; i < known.files.Size(); ++i) {
        EXPECT_TRUE(known.files[i].isReference);
        // The data length falls back to that of the file alone: for grown.bin from 10, hash and
        // contents, to 6.
        EXPECT_EQ(known.files[i].dataLength, known.files[i].fileLength);
        EXPECT_EQ(known.files[i].data, nullptr);
    }
}

} // namespace
