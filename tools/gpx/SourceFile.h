// The plain reading of a GPX source's bytes, per platform (SourceFilePosix.cpp,
// SourceFileWin32.cpp): a file opened for binary reading, or standard input switched to binary
// for as long as it is read, so that Windows translates no line end and stops at no Ctrl-Z in
// a compressed file. Calling thread; reads block.
#ifndef QX_TOOLS_GPX_SOURCE_FILE_H
#define QX_TOOLS_GPX_SOURCE_FILE_H

#include <cstddef>
#include <string>

namespace qxlink {

class SourceFile {
public:
    // `path` "-" is standard input, which stays open afterwards. Failure leaves the object
    // closed, with Error() saying why; a directory is reported as one on every platform.
    explicit SourceFile(const std::string& path);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // The C library's sentence for the failure, as strerror gives it.
    const std::string& Error() const { return error_; }
    // Whether it is a regular file of no bytes, which holds an empty document.
    bool IsEmptyFile() const { return emptyFile_; }
    // Up to `size` bytes; 0 at the end, negative on failure with Error() saying why.
    long Read(char* buffer, std::size_t size);

private:
    int fd_ = -1;
    bool owned_ = false;
    bool emptyFile_ = false;
    int previousMode_ = -1;  // standard input's translation mode before, on Windows
    std::string error_;
};

}  // namespace qxlink

#endif
