/*
 * Backs the file tests with disk helpers, allocation and address-space guards, and a loop that
 * runs peers. The tree functions share one lister, which RemoveTree and ReadTree walk recursively,
 * building each path with "/" from the parent's. Allocation hooks go in during static
 * initialisation and pass every call on to the functions they replaced, noting sizes only while an
 * AllocationWatch lives. That watch keeps its state in two process-wide atomics, so watches must
 * not overlap: a second one would reset the first one's maximum and switch recording off when it
 * goes.
 */
#include "FileTestSupport.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelPlatform.h"
#include "KelSleep.h"
#include "PeerTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace FileTest {

namespace P = Kelvor::Platform;

// ---------------------------------------------------------------- directories

TemporaryDirectory::TemporaryDirectory(const std::string &tag) {
    std::random_device random;
    path = "kelvor_" + tag + "_" + std::to_string(P::MonotonicMicroseconds()) + "_" + std::to_string(random() % 100000);
    P::MakeDirectory(path.c_str());
}

TemporaryDirectory::~TemporaryDirectory() { RemoveTree(path); }

bool WriteFile(const std::string &path, const std::string &bytes) {
    // The search starts at index 1, so the leading slash of an absolute path does not ask for a
    // directory with an empty name. For "a/b/c" this makes "a" and then "a/b", parents first. The
    // results are ignored, since a directory that is really missing shows up when the file fails
    // to open.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        P::MakeDirectory(path.substr(0, at).c_str());
    std::FILE *file = P::OpenFile(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so the file is closed even after a short write, and its result counts
    // because buffered bytes may only reach the disk here.
    return std::fclose(file) == 0 && written;
}

bool ReadFile(const std::string &path, std::string *bytes) {
    std::FILE *file = P::OpenFile(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes->append(buffer, got);
    std::fclose(file);
    return true;
}

bool Exists(const std::string &path) {
    std::FILE *file = P::OpenFile(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr || P::IsDirectory(path.c_str());
}

namespace {

struct Listing {
    std::vector<P::DirectoryEntry> entries;
};

// Copies the entries out before returning, so RemoveTree deletes children after the listing call
// has finished, not from inside its callback.
std::vector<P::DirectoryEntry> List(const std::string &path) {
    Listing listing;
    P::ListDirectory(
        path.c_str(),
        [](const P::DirectoryEntry &entry, void *context) {
            static_cast<Listing *>(context)->entries.push_back(entry);
            return true;
        },
        &listing);
    return listing.entries;
}

void CollectTree(const std::string &root, const std::string &relative, std::map<std::string, std::string> *tree) {
    for (const P::DirectoryEntry &entry : List(relative.empty() ? root : root + "/" + relative)) {
        const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
        // The map entry is created before the file is read, so an empty file still appears in the
        // tree, with empty bytes. Empty directories leave no trace in the map.
        if (entry.kind == P::ENTRY_DIRECTORY) CollectTree(root, name, tree);
        else if (entry.kind == P::ENTRY_REGULAR_FILE) ReadFile(root + "/" + name, &(*tree)[name]);
    }
}

} // namespace

void RemoveTree(const std::string &path) {
    for (const P::DirectoryEntry &entry : List(path)) {
        const std::string child = path + "/" + entry.name;
        if (entry.kind == P::ENTRY_DIRECTORY) RemoveTree(child);
        else P::RemoveFile(child.c_str());
    }
    // Comes last because only an empty directory can be removed this way.
    P::RemoveEmptyDirectory(path.c_str());
}

std::map<std::string, std::string> ReadTree(const std::string &root) {
    std::map<std::string, std::string> tree;
    CollectTree(root, "", &tree);
    return tree;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    // Xorshift can never leave the state 0, and the + 1 keeps seed 0 away from it. Seed 0 starts
    // at x = 1, which the three shifts turn into 0x2001, 0x2001 and 0x42021, so the first byte is
    // 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// ---------------------------------------------------------------- allocations

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
KelMallocExFunction forwardMalloc = nullptr;
KelReallocExFunction forwardRealloc = nullptr;

void Note(size_t size) {
    if (!watching.load()) return;
    size_t seen = largest.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored something at
    // least as large. With size 300 and seen 100, a concurrent store of 500 makes the exchange
    // fail, and 300 is dropped.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}

void *WatchedMalloc(size_t size, const char *file, unsigned int line) {
    Note(size);
    return forwardMalloc(size, file, line);
}

void *WatchedRealloc(void *p, size_t size, const char *file, unsigned int line) {
    Note(size);
    return forwardRealloc(p, size, file, line);
}

// Installed before main, while no thread of the library runs; the watch
// itself only switches recording on and off.
struct HookInstaller {
    HookInstaller() {
        // The current functions must be fetched before the wrappers are set, or the wrappers would
        // forward to themselves without end.
        forwardMalloc = GetMalloc_Ex();
        forwardRealloc = GetRealloc_Ex();
        SetMalloc_Ex(WatchedMalloc);
        SetRealloc_Ex(WatchedRealloc);
    }
} hookInstaller;

} // namespace

AllocationWatch::AllocationWatch() {
    // Cleared before recording starts, so a size noted by another thread right after the switch is
    // not wiped.
    largest.store(0);
    watching.store(true);
}

AllocationWatch::~AllocationWatch() { watching.store(false); }

size_t AllocationWatch::Largest() const { return largest.load(); }

// ---------------------------------------------------------------- address space

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FILE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FILE_TEST_SANITIZED 1
#endif
#endif

AddressSpaceLimit::AddressSpaceLimit(size_t headroomBytes) {
#if defined(__linux__) && !defined(FILE_TEST_SANITIZED)
    unsigned long long pages = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    struct rlimit limit;
    if (!read || getrlimit(RLIMIT_AS, &limit) != 0) return;
    // Only the soft limit is changed. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges.
    previous = limit.rlim_cur;
    // The first number in statm is the total size in pages, counted here as 4096 bytes each. 10000
    // pages with the default headroom give 40960000 + 536870912 = 577830912 bytes.
    limit.rlim_cur = static_cast<rlim_t>(pages * 4096 + headroomBytes);
    applied = setrlimit(RLIMIT_AS, &limit) == 0;
#else
    (void)headroomBytes;
#endif
}

AddressSpaceLimit::~AddressSpaceLimit() {
#if defined(__linux__) && !defined(FILE_TEST_SANITIZED)
    if (!applied) return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) return;
    limit.rlim_cur = static_cast<rlim_t>(previous);
    setrlimit(RLIMIT_AS, &limit);
#endif
}

// ---------------------------------------------------------------- peers

bool PumpUntil(std::initializer_list<Kelvor::KelPeerInterface *> peers, const std::function<bool()> &done,
               const std::function<void(Kelvor::KelPeerInterface *, Kelvor::Packet *)> &onPacket,
               unsigned int timeoutMs) {
    const Kelvor::TimeMS start = Kelvor::GetTimeMS();
    for (;;) {
        KelvorTest::DrivePeers();
        for (Kelvor::KelPeerInterface *peer : peers)
            for (Kelvor::Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
                if (onPacket) onPacket(peer, packet);
                // The packet is gone after this, so onPacket must copy whatever it wants to keep.
                peer->DeallocatePacket(packet);
            }
        // Tested before the clock, so even a timeoutMs of 0 gets one full round of driving and
        // receiving.
        if (done()) return true;
        if (Kelvor::ElapsedMS(Kelvor::GetTimeMS(), start) >= timeoutMs) return false;
        Kelvor::KelSleep(1);
    }
}

} // namespace FileTest
