// Marks a function as taking a printf format, so the compiler checks its
// callers' arguments. mingw's C++ runtime formats as GNU printf does.
#pragma once

#if defined(__MINGW32__)
#define KELVOR_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define KELVOR_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define KELVOR_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
