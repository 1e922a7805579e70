// Threads with a 2 MiB stack and a platform priority.
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

typedef void (*KelThreadFunction)(void *argument);

class KELVOR_API KelThread {
  public:
    // A joinable thread's handle; null when none.
    typedef struct ThreadHandleRecord *Handle;

    // Starts a detached thread; 0 on success, 1 when it could not be created.
    static int Create(KelThreadFunction startFunction, void *argument, int priority);

    // Starts a thread that its creator later waits for with Join; 0 on
    // success (and *handle set), 1 on failure (and *handle null).
    static int CreateJoinable(KelThreadFunction startFunction, void *argument, int priority, Handle *handle);

    // Waits for a thread made by CreateJoinable to end; the handle is then
    // released. A null handle is ignored.
    static void Join(Handle handle);

    // The priority used when a caller names none.
    static int NormalPriority();
};

} // namespace Kelvor
