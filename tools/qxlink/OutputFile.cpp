/*
 * Makes and recognises the temporary names, and turns the platform half's reasons into whole
 * sentences. Open must come first, as it creates the file that Write fills and renames over the
 * target. The destructor discards whatever was not renamed.
 */
#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace qxlink {
namespace {

const char kTemporarySuffix[] = ".part";

}  // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {}

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::TemporaryName(const std::string& targetName, unsigned long processId) {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string unique;
    for (int i = 0; i < 4; ++i) {
        // Each draw gives its low 16 bits as four hex digits, so four draws make the 16 characters
        // that IsTemporaryName requires.
        unsigned value = random();
        for (int j = 0; j < 4; ++j, value >>= 4) unique += digits[value & 15];
    }
    return targetName + "." + std::to_string(processId) + "-" + unique + kTemporarySuffix;
}

bool OutputFile::IsTemporaryName(const std::string& name, const std::string& targetName, unsigned long& processId) {
    const std::string suffix = kTemporarySuffix;
    // The length test comes first, so that the index and the substr below stay inside the name.
    if (name.size() <= targetName.size() + 1 + suffix.size() || name.compare(0, targetName.size(), targetName) != 0 ||
        name[targetName.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = name.substr(targetName.size() + 1, name.size() - targetName.size() - 1 - suffix.size());
    const std::string::size_type dash = middle.find('-');
    // With "4711-" and 16 hex digits, dash is 4 and the size 21, which is dash + 17.
    if (dash == 0 || dash == std::string::npos || dash > 10 || middle.size() != dash + 17) return false;
    for (std::string::size_type i = 0; i < middle.size(); ++i) {
        const char c = middle[i];
        const bool ok = i < dash ? (c >= '0' && c <= '9') : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    processId = std::stoul(middle.substr(0, dash));
    return true;
}

bool OutputFile::Open(std::string& error) {
    // Only the rename at the end would find a folder in the way, after the whole download.
    std::error_code ignored;
    // A target that does not exist yet counts as no folder here, and the work goes on.
    if (std::filesystem::is_directory(std::filesystem::u8path(target_), ignored)) return Failed(std::strerror(EISDIR), error);
    std::string reason;
    // Failed returns false, so the right side both fills in error and gives the result.
    return CreateTemporary(reason) || Failed(reason, error);
}

bool OutputFile::Write(const std::string& content, std::string& error) {
    std::string reason;
    return WriteAndReplace(content, reason) || Failed(reason, error);
}

bool OutputFile::Failed(const std::string& reason, std::string& error) const {
    error = "The file \"" + target_ + "\" could not be written: " + reason + ".";
    return false;
}

}  // namespace qxlink
