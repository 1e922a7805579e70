// Helpers for the file transfer tests: temporary directory trees on disk,
// a watch on the library's allocations, and (on Linux) running programs.
#pragma once

#include "ShellCommand.h"

#include "KelvorTypes.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

namespace Kelvor {
class KelPeerInterface;
}

namespace FileTest {

// A directory of its own below the working directory, removed with
// everything in it when the object goes.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string &tag = "files");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &Path() const { return path; }
    // Path() + "/" + relative.
    std::string operator/(const std::string &relative) const { return path + "/" + relative; }

  private:
    std::string path;
};

// Writes bytes to path, creating the directories on the way.
bool WriteFile(const std::string &path, const std::string &bytes);
// The file's bytes; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *bytes);
bool Exists(const std::string &path);
void RemoveTree(const std::string &path);
// Every regular file below root, by its path relative to root, with its bytes.
std::map<std::string, std::string> ReadTree(const std::string &root);
// n bytes that differ from file to file (seeded).
std::string Bytes(size_t n, unsigned seed);

// While it lives, records the largest single block the library asks its
// allocation hooks for (from any thread).
class AllocationWatch {
  public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch &) = delete;
    AllocationWatch &operator=(const AllocationWatch &) = delete;
    size_t Largest() const;
};

// While it lives, limits this process's address space to what it uses now
// plus headroom, so an allocation the size of a hostile length fails at
// once instead of paging. Does nothing where that cannot be done (Windows,
// sanitizers, which reserve address space of their own).
class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(size_t headroomBytes = 512u * 1024 * 1024);
    ~AddressSpaceLimit();
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

  private:
    bool applied = false;
    unsigned long long previous = 0;
};

// Receives on every peer (handing each packet that reaches the application
// to onPacket, then freeing it) and drives polling peers until done() or
// timeoutMs pass; false on time-out. The limit only bounds a failing test.
bool PumpUntil(std::initializer_list<Kelvor::KelPeerInterface *> peers, const std::function<bool()> &done,
               const std::function<void(Kelvor::KelPeerInterface *, Kelvor::Packet *)> &onPacket = nullptr,
               unsigned int timeoutMs = 60000);

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

} // namespace FileTest
