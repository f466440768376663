// Where `qxlink receive -o` writes: a temporary file beside the target, made new under a name
// no one can foresee, and renamed over the target once it is complete, so that a failed
// download never leaves half a file and nothing another user planted in a shared folder is
// written through or swapped in. Opened before the download, so that a place that cannot be
// written is said at once instead of after minutes of downloading whose result would be lost.
//
// OutputFile.cpp holds the names and the sentences; the platform half (OutputFilePosix.cpp,
// OutputFileWin32.cpp) creates, writes and renames the file and removes what an earlier run
// that was killed left behind. The path is UTF-8 on every platform. One thread only.
#ifndef QX_TOOLS_QXLINK_OUTPUT_FILE_H
#define QX_TOOLS_QXLINK_OUTPUT_FILE_H

#include <cstdint>
#include <string>

namespace qxlink {

class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();  // removes the temporary file unless Write renamed it
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with a sentence naming the system's reason.
    bool Open(std::string& error);
    bool Write(const std::string& content, std::string& error);

    // "NAME.PID-RANDOM.part" beside the target: the process id tells a later run whether the
    // writer still runs, the random part keeps others from making the name first.
    static std::string TemporaryName(const std::string& targetName, unsigned long processId);
    // The process id of a temporary name made for `targetName`; false for any other name.
    static bool IsTemporaryName(const std::string& name, const std::string& targetName, unsigned long& processId);

private:
    // The platform half. Each is false with the system's reason (a phrase) in `reason`.
    bool CreateTemporary(std::string& reason);
    bool WriteAndReplace(const std::string& content, std::string& reason);
    void Discard();

    bool Failed(const std::string& reason, std::string& error) const;

    std::string target_;
    std::string temporary_;     // the name in the target's folder, once created
    intptr_t folder_ = -1;      // POSIX: the target's folder, opened once and used for every name in it
    intptr_t handle_ = -1;      // the temporary file: a descriptor, or a HANDLE
    unsigned targetMode_ = 0;   // POSIX: what the finished file's permissions will be
};

}  // namespace qxlink

#endif
