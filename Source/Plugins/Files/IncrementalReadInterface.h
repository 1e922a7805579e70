// How file list transfer reads a file it sends by reference: one part at a
// time, when the part is due, so a large file is never held whole. The
// default reads the file on disk; an application may derive its own (a
// file inside an archive, bytes made on the fly). It may be called from the
// transfer's reader threads.
#pragma once

#include "FileList.h"
#include "KelvorExport.h"

namespace Kelvor {

class KELVOR_API IncrementalReadInterface {
  public:
    static IncrementalReadInterface *GetInstance();
    static void DestroyInstance(IncrementalReadInterface *reader);

    IncrementalReadInterface() = default;
    virtual ~IncrementalReadInterface() = default;

    // Reads up to byteCount bytes from startOffset of the file at filename
    // into destination; returns the bytes read (0 when it cannot be opened).
    virtual unsigned int GetFilePart(const char *filename, unsigned int startOffset, unsigned int byteCount,
                                     void *destination, FileListNodeContext context);
};

} // namespace Kelvor
