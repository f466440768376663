/*
 * Finds a typed, numbered resource either in a blob already in memory or in a module file on disk.
 * The file route reads the whole file, walks the ELF section table to the section with the
 * resource name, and hands that section's bytes to the in-memory search. Offsets and lengths come
 * from the data itself, so each is compared with the bytes that remain before it is used. The
 * result is copied into the caller's string and does not depend on the blob or file buffer
 * afterwards.
 */
#include "com/Resources.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <elf.h>

namespace {

// Builds the number byte by byte, so neither the alignment of p nor the host's byte order matters:
// 01 02 00 00 gives 513.
uint32_t ReadU32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

HRESULT FindResourceInBlob(const void* blob, size_t size, std::string_view type, int id,
                           std::string* data) {
    const auto* p = static_cast<const unsigned char*>(blob);
    const HRESULT malformed = HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    if (p == nullptr || size < 12 || std::memcmp(p, "QXRSRC01", 8) != 0) return malformed;
    uint32_t count = ReadU32(p + 8);
    size_t pos = 12;
    bool typeSeen = false;
    // Throughout the loop pos never exceeds size, so size - pos cannot wrap. A count larger than
    // the real number of entries runs out of bytes and ends as malformed.
    for (uint32_t i = 0; i < count; ++i) {
        if (size - pos < 4) return malformed;
        uint32_t typeLen = ReadU32(p + pos);
        pos += 4;
        // The 8 bytes are the id and data length after the type name. Widening typeLen first keeps
        // the sum from wrapping at 32 bits where size_t is wider.
        if (size - pos < size_t{typeLen} + 8) return malformed;
        std::string_view entryType(reinterpret_cast<const char*>(p + pos), typeLen);
        pos += typeLen;
        uint32_t entryId = ReadU32(p + pos);
        uint32_t dataLen = ReadU32(p + pos + 4);
        pos += 8;
        if (size - pos < dataLen) return malformed;
        if (entryType == type) {
            typeSeen = true;
            // The first match wins, and entries after it are not checked. A negative id is
            // compared by its unsigned value, so -1 matches 0xFFFFFFFF.
            if (entryId == static_cast<uint32_t>(id)) {
                data->assign(reinterpret_cast<const char*>(p + pos), dataLen);
                return S_OK;
            }
        }
        pos += dataLen;
    }
    return HRESULT_FROM_WIN32(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                                       : ERROR_RESOURCE_TYPE_NOT_FOUND);
}

bool IsElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes makes the read fail and gives false.
    return in.read(magic, 4) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

HRESULT LoadResourceFromFile(const std::string& path, std::string_view type, int id,
                             std::string* data) {
    std::string file;
    if (!ReadWholeFile(path, &file)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const HRESULT badFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64) {
        return badFormat;
    }
    Elf64_Ehdr eh;
    // Copied out because the string's buffer need not be aligned for the ELF structures.
    std::memcpy(&eh, file.data(), sizeof eh);
    // The index test also rejects a table of zero sections, since 0 >= 0. The offset is checked
    // before the subtraction, and dividing avoids a product that could overflow: at 64 bytes per
    // header, 640 remaining bytes allow at most 10 sections.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shoff > file.size() ||
        (file.size() - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum) {
        return badFormat;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_offset > file.size() || file.size() - names.sh_offset < names.sh_size) {
        return badFormat;
    }
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= names.sh_size) continue;
        const char* name = file.data() + names.sh_offset + s.sh_name;
        size_t room = names.sh_size - s.sh_name;
        // strnlen equal to room means the name has no terminator inside the string table, so
        // strcmp would read beyond it; such a section is skipped.
        if (strnlen(name, room) == room || std::strcmp(name, kResourceSectionName) != 0) continue;
        // A NOBITS section takes up no bytes in the file, so its offset and size describe nothing
        // that could be read.
        if (s.sh_type == SHT_NOBITS || s.sh_offset > file.size() ||
            file.size() - s.sh_offset < s.sh_size) {
            return badFormat;
        }
        return FindResourceInBlob(file.data() + s.sh_offset, s.sh_size, type, id, data);
    }
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
}
