// A directory of this process's own for targets that must go through files, removed with
// everything in it when the process ends.
#ifndef QX_FUZZ_SCRATCH_DIRECTORY_H
#define QX_FUZZ_SCRATCH_DIRECTORY_H

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace qxfuzz {

// Owns the directory: the constructor creates it and the destructor deletes it with its contents.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so the
        // pattern must be a writable string.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qx-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("The scratch directory for the fuzz target could not be created.");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        // FTW_DEPTH visits the contents before their directory, which can only be removed once
        // empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); },
             8, FTW_DEPTH | FTW_PHYS);
    }
    // A copy would delete the directory while the other object still uses it.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string File(const char* name) const { return path_ + "/" + name; }

    // Created on the first call and shared by later ones, so files of the same name overwrite each
    // other.
    static const ScratchDirectory& Instance() {
        static ScratchDirectory directory;
        return directory;
    }

private:
    std::string path_;
};

inline void WriteWholeFile(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("A scratch file for the fuzz target could not be opened.");
    bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed
    // write.
    bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        throw std::runtime_error("A scratch file for the fuzz target could not be written.");
}

}  // namespace qxfuzz

#endif
