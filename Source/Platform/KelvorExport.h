// KELVOR_API marks what the library exports: the public classes and
// functions. Everything else stays inside the shared library (hidden on
// Linux, not exported from the DLL on Windows).
//
// KELVOR_BUILDING is defined while the library itself is compiled;
// KELVOR_STATIC by whoever links the static library or the layers' objects
// (the targets Kelvor::kelvor in a static build and kelvor_internal set it).
#pragma once

#if defined(_WIN32)
#if defined(KELVOR_BUILDING)
#define KELVOR_API __declspec(dllexport)
#elif defined(KELVOR_STATIC)
#define KELVOR_API
#else
#define KELVOR_API __declspec(dllimport)
#endif
#else
#define KELVOR_API __attribute__((visibility("default")))
#endif
