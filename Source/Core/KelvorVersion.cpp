/*
 * Reports the version macros as compiled into the library, not the caller's.
 */
#include "KelvorVersion.h"

namespace Kelvor {

LibraryVersion GetVersion() { return {KELVOR_VERSION_MAJOR, KELVOR_VERSION_MINOR, KELVOR_VERSION_PATCH}; }

const char *GetVersionText() { return KELVOR_VERSION_TEXT; }

} // namespace Kelvor
