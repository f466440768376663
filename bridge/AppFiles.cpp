/*
 * Finds the folder holding the page and turns one request target into a complete answer, content
 * type and headers included. LoadAppFile, given a folder such as AppFolder returns, strips the
 * query and checks the name and its suffix before it touches the disk, then reads the whole file
 * into memory. Nothing is kept between calls, so an edited file is picked up by the next one.
 */
#include "AppFiles.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ProgramPlaces.h"

namespace qxbridge {
namespace {

bool IsFolderWithPage(const std::string& folder) {
    struct stat info;
    // stat follows symbolic links, so a link to a regular index.html counts too.
    return !folder.empty() && ::stat((folder + "/index.html").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

const char* TypeOf(const std::string& name) {
    struct Type {
        const char* suffix;
        const char* type;
    };
    static const Type kTypes[] = {{".html", "text/html; charset=utf-8"},
                                  {".js", "text/javascript; charset=utf-8"},
                                  {".css", "text/css; charset=utf-8"},
                                  {".svg", "image/svg+xml"},
                                  {".png", "image/png"}};
    // Matching is case-sensitive and needs a character before the suffix: "app.js" finds a type,
    // ".js" and "APP.JS" give null. LoadAppFile refuses on null, so a new kind of file needs a row
    // here first.
    for (const Type& t : kTypes) {
        const std::string suffix = t.suffix;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return t.type;
    }
    return nullptr;
}

bool IsPlainName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    // Slash, backslash and percent are all outside this set, so "a/b.js" fails at its slash and
    // escapes are refused, not decoded.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

}  // namespace

std::string AppFolder() {
    // Installed: PREFIX/bin/qxlinkd beside PREFIX/share/qxlink/web/app.
    const std::string program = qxlink::ProgramDirectory();
    if (!program.empty()) {
        const std::string installed = program + "/../" QXLINKD_DATADIR "/qxlink/web/app";
        if (IsFolderWithPage(installed)) return installed;
    }
    if (IsFolderWithPage(QXLINKD_WEB_SOURCE)) return QXLINKD_WEB_SOURCE;
    return std::string();
}

AppFile LoadAppFile(const std::string& folder, const std::string& target, uint16_t port) {
    AppFile file;
    std::string path = target.substr(0, target.find('?'));
    if (path == "/") path = "/index.html";
    // With an empty folder the path built below would start at the file system's root.
    if (folder.empty() || path.size() < 2 || path[0] != '/') return file;
    const std::string name = path.substr(1);
    const char* type = TypeOf(name);
    if (!IsPlainName(name) || !type) return file;
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) return file;
    std::ostringstream body;
    body << in.rdbuf();
    file.found = true;
    file.contentType = type;
    file.body = body.str();
    const std::string self = std::to_string(port);
    // The page talks only to this service, by the name it was opened with ('self' covers its
    // WebSocket, and [::1], which CSP cannot name, for browsers that apply it so);
    // map tiles come from OpenStreetMap only when the user turns them on.
    file.headers = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: "
         "https://tile.openstreetmap.org; connect-src 'self' ws://127.0.0.1:" + self + " ws://localhost:" + self +
             "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-cache"},
    };
    return file;
}

}  // namespace qxbridge
