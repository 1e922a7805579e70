/*
 * Reads one part of a file on disk per call: the file is opened, positioned, read and closed again
 * each time, so no state carries over and parts may be asked for in any order.
 */
#include "IncrementalReadInterface.h"

#include "KelMemoryOverride.h"
#include "KelPlatform.h"

#include <cstdio>

namespace Kelvor {

IncrementalReadInterface *IncrementalReadInterface::GetInstance() {
    return KelNew<IncrementalReadInterface>(_FILE_AND_LINE_);
}

void IncrementalReadInterface::DestroyInstance(IncrementalReadInterface *reader) { KelDelete(reader, _FILE_AND_LINE_); }

unsigned int IncrementalReadInterface::GetFilePart(const char *filename, unsigned int startOffset,
                                                   unsigned int byteCount, void *destination, FileListNodeContext) {
    if (destination == nullptr) return 0;
    std::FILE *file = Platform::OpenFile(filename, "rb");
    if (file == nullptr) return 0;
    // fseek takes a long, 32 bits on Windows: far offsets are reached in steps.
    bool positioned = std::fseek(file, 0, SEEK_SET) == 0;
    // A startOffset of 3,000,000,000 takes two steps of 1,073,741,824 and one of 852,516,352, each
    // of which fits a 32-bit long.
    for (unsigned int left = startOffset; positioned && left > 0;) {
        const unsigned int step = left > 0x40000000u ? 0x40000000u : left;
        positioned = std::fseek(file, static_cast<long>(step), SEEK_CUR) == 0;
        left -= step;
    }
    // A failed seek counts as nothing read; near the end of the file fewer than byteCount bytes
    // come back.
    const size_t read = positioned ? std::fread(destination, 1, byteCount, file) : 0;
    std::fclose(file);
    return static_cast<unsigned int>(read);
}

} // namespace Kelvor
