#include "GpxSource.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <archive.h>
#include <archive_entry.h>

#include "SourceFile.h"

namespace qxlink {
namespace {

// Larger than any pocket query; stops a stray device file or a huge dump from eating memory.
const std::size_t kMaxSourceBytes = 256u * 1024u * 1024u;
const char* const kStandardInput = "-";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Sentence(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "an unknown error";
    if (text.back() != '.') text += '.';
    return text;
}

std::string CannotRead(const std::string& name, const std::string& reason) {
    return "The file " + Quoted(name) + " could not be read: " + Sentence(reason);
}

class ArchiveReader {
public:
    ArchiveReader() : archive_(archive_read_new()) {}
    ~ArchiveReader() {
        if (archive_) archive_read_free(archive_);
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    archive* get() const { return archive_; }
    std::string Error() const {
        const char* text = archive_ ? archive_error_string(archive_) : nullptr;
        return text ? text : "the archive library could not start";
    }

private:
    archive* archive_;
};

bool EndsWithIgnoringCase(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[text.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The entry's bytes, within the size limit that counts every entry of the source together.
std::string ReadEntry(archive* a, const std::string& name, std::size_t& budget) {
    std::string data;
    char buffer[65536];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) throw GpxError(CannotRead(name, archive_error_string(a) ? archive_error_string(a) : ""));
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > budget)
            throw GpxError("The file " + Quoted(name) + " is larger than 256 MiB and was not read.");
        budget -= static_cast<std::size_t>(n);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// libarchive's source: the file, counting what it gave, so that an empty pipe can be told
// from data that is no known format.
struct FileInput {
    SourceFile& file;
    char buffer[65536];
    std::size_t total;
    bool failed;
};

la_ssize_t ReadInput(archive* a, void* context, const void** block) {
    FileInput& input = *static_cast<FileInput*>(context);
    long n = input.file.Read(input.buffer, sizeof input.buffer);
    if (n < 0) {
        input.failed = true;
        archive_set_error(a, EIO, "%s", input.file.Error().c_str());
        return -1;
    }
    input.total += static_cast<std::size_t>(n);
    *block = input.buffer;
    return n;
}

// The documents of an archive opened on `a`: one for a plain or compressed file, one per .gpx
// member of an archive. `nothingRead` tells whether the source gave no byte at all.
std::vector<GpxSource> ReadOpenedSource(archive* a, const ArchiveReader& reader, const std::string& name,
                                        const std::function<bool()>& nothingRead) {
    std::vector<GpxSource> sources;
    std::size_t budget = kMaxSourceBytes;
    bool archiveOfFiles = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // Nothing at all (an empty pipe): an empty document, which the XML reader explains.
        if (status == ARCHIVE_FATAL && sources.empty() && nothingRead()) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw GpxError(CannotRead(name, reader.Error()));
        archiveOfFiles = archive_format(a) != ARCHIVE_FORMAT_RAW;
        if (!archiveOfFiles) {
            std::string data = ReadEntry(a, name, budget);
            sources.push_back(GpxSource{name, ReadGpxText(std::move(data), name)});
            break;
        }
        const char* member = archive_entry_pathname(entry);
        std::string memberName = member ? member : "";
        // Pocket-query archives hold the caches and their extra waypoints as two .gpx files.
        if (archive_entry_filetype(entry) != AE_IFREG || !EndsWithIgnoringCase(memberName, ".gpx") ||
            memberName.rfind("__MACOSX/", 0) == 0) {
            archive_read_data_skip(a);
            continue;
        }
        std::string display = name + " (" + memberName + ")";
        std::string data = ReadEntry(a, display, budget);
        sources.push_back(GpxSource{display, ReadGpxText(std::move(data), display)});
    }
    if (sources.empty()) {
        if (archiveOfFiles) throw GpxError("The archive " + Quoted(name) + " holds no .gpx file.");
        sources.push_back(GpxSource{name, ReadGpxText(std::string(), name)});
    }
    return sources;
}

void SupportFormats(const ArchiveReader& reader, const std::string& name) {
    archive* a = reader.get();
    if (!a || archive_read_support_filter_all(a) != ARCHIVE_OK || archive_read_support_format_zip(a) != ARCHIVE_OK ||
        archive_read_support_format_raw(a) != ARCHIVE_OK)
        throw GpxError(CannotRead(name, reader.Error()));
}

}  // namespace

std::vector<GpxSource> ReadGpxSources(const std::string& path) {
    const bool standardInput = path == kStandardInput;
    const std::string name = standardInput ? "standard input" : path;
    SourceFile file(path);
    if (!file.IsOpen()) throw GpxError(CannotRead(name, file.Error()));

    // An empty file is an empty document, which the XML reader explains; libarchive would only
    // say that it knows no such format. The same for an empty pipe, below.
    if (file.IsEmptyFile()) return {GpxSource{name, ReadGpxText(std::string(), name)}};

    ArchiveReader reader;
    SupportFormats(reader, name);
    archive* a = reader.get();
    FileInput input{file, {}, 0, false};
    if (archive_read_open(a, &input, nullptr, &ReadInput, nullptr) != ARCHIVE_OK) {
        if (input.total == 0 && !input.failed) return {GpxSource{name, ReadGpxText(std::string(), name)}};
        throw GpxError(CannotRead(name, reader.Error()));
    }
    return ReadOpenedSource(a, reader, name, [&input] { return input.total == 0; });
}

std::vector<GpxSource> ReadGpxSourcesFromBytes(const std::string& bytes, const std::string& name) {
    if (bytes.empty()) return {GpxSource{name, ReadGpxText(std::string(), name)}};
    if (bytes.size() > kMaxSourceBytes)
        throw GpxError("The file " + Quoted(name) + " is larger than 256 MiB and was not read.");
    ArchiveReader reader;
    SupportFormats(reader, name);
    archive* a = reader.get();
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw GpxError(CannotRead(name, reader.Error()));
    return ReadOpenedSource(a, reader, name, [] { return false; });
}

GpxDocument ReadGpxFile(const std::string& path) {
    std::vector<GpxSource> sources = ReadGpxSources(path);
    if (sources.size() != 1)
        throw GpxError("The archive " + Quoted(path) + " holds " + std::to_string(sources.size()) +
                       " GPX files where one was expected.");
    return std::move(sources.front().document);
}

}  // namespace qxlink
