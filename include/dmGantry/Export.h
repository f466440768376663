// Symbol visibility for the device library. Everything is hidden by default; only the
// factory carries DMGANTRY_EXPORT, so the library's binary surface is one function.
#ifndef DMGANTRY_EXPORT_H
#define DMGANTRY_EXPORT_H

#if defined(_WIN32)
// A DLL exports only what is marked dllexport once anything is; clients import it.
#if defined(DMGANTRY_BUILDING_LIBRARY)
#define DMGANTRY_EXPORT __declspec(dllexport)
#else
#define DMGANTRY_EXPORT __declspec(dllimport)
#endif
#elif defined(DMGANTRY_BUILDING_LIBRARY)
#define DMGANTRY_EXPORT __attribute__((visibility("default")))
#else
#define DMGANTRY_EXPORT
#endif

#endif
