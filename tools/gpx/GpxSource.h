// Where GPX documents come from: a plain file, a compressed one (.gpx.gz and whatever else
// libarchive's filters recognise), a .zip archive of GPX files as pocket queries arrive, or
// standard input ("-"), which may be any of these. Runs on the calling thread; blocks on reads.
#ifndef QX_TOOLS_GPX_SOURCE_H
#define QX_TOOLS_GPX_SOURCE_H

#include <string>
#include <vector>

#include "GpxReader.h"

namespace qxlink {

struct GpxSource {
    std::string name;  // names it in messages: the path, "standard input", or "pq.zip (pq.gpx)"
    GpxDocument document;
};

// Every GPX document `path` holds: one for a plain or compressed file, one per .gpx member of
// an archive. A source that cannot be read, holds no GPX file or is larger than 256 MiB
// throws GpxError naming it; so does the first document that cannot be read.
std::vector<GpxSource> ReadGpxSources(const std::string& path);

// The same for a file's bytes already in memory (a file a page handed over); `name` names it in
// every message as a path would.
std::vector<GpxSource> ReadGpxSourcesFromBytes(const std::string& bytes, const std::string& name);

// The one document of `path`; an archive holding another number of GPX files throws GpxError.
GpxDocument ReadGpxFile(const std::string& path);

}  // namespace qxlink

#endif
