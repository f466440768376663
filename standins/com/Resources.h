// Module resources: typed, numbered blobs (registry scripts, the type library, the version
// block) linked into a module in its own ELF section, ".qxrsrc", so that the module finds them
// in memory and other programs find them in the file without loading it.
//
// Layout of the section: the 8 bytes "QXRSRC01", a 32-bit little-endian entry count, then per
// entry: 32-bit type length, the type name, 32-bit id, 32-bit data length, the data. The
// qxrc tool writes it as a C++ array from files named on its command line.
#ifndef QX_STANDINS_COM_RESOURCES_H
#define QX_STANDINS_COM_RESOURCES_H

#include <cstddef>
#include <string>
#include <string_view>

#include "com/Com.h"

constexpr char kResourceSectionName[] = ".qxrsrc";

// The data of resource (type, id) in a blob. ERROR_RESOURCE_DATA_NOT_FOUND (as an HRESULT) for
// a malformed blob, ERROR_RESOURCE_TYPE_NOT_FOUND when no entry has the type,
// ERROR_RESOURCE_NAME_NOT_FOUND when the type has no such id.
HRESULT FindResourceInBlob(const void* blob, size_t size, std::string_view type, int id,
                           std::string* data);

// The same from a module file on disk: ERROR_FILE_NOT_FOUND when it cannot be read,
// ERROR_BAD_FORMAT when it is not a 64-bit ELF file, ERROR_RESOURCE_DATA_NOT_FOUND when it has
// no resource section.
HRESULT LoadResourceFromFile(const std::string& path, std::string_view type, int id,
                             std::string* data);

// Whether the file starts like an ELF object.
bool IsElfFile(const std::string& path);

#endif
