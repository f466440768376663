#include "GpxReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

// Windows has no close-on-exec flag to ask for, and would translate line ends without O_BINARY.
#if !defined(O_CLOEXEC)
#define O_CLOEXEC 0
#endif
#if !defined(O_BINARY)
#define O_BINARY 0
#endif

namespace qxlink {
namespace {

const char* const kGpx10Namespace = "http://www.topografix.com/GPX/1/0";
const char* const kGpx11Namespace = "http://www.topografix.com/GPX/1/1";
const char* const kCache10Namespace = "http://www.groundspeak.com/cache/1/0";
const char* const kCache101Namespace = "http://www.groundspeak.com/cache/1/0/1";

// Larger than any pocket query; stops a stray device file or a huge dump from eating memory.
const std::size_t kMaxFileBytes = 256u * 1024u * 1024u;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Text taken from the file for a message: a zero byte would cut the message short and other
// control bytes garble the terminal, so each becomes "?".
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsXmlSpace(text[begin])) ++begin;
    while (end > begin && IsXmlSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Line and column (1-based, columns in characters) of a byte offset into UTF-8 text.
struct Position {
    long line;
    long column;
};

Position PositionOf(const std::string& text, std::ptrdiff_t offset) {
    Position position{1, 1};
    std::size_t end = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (end > text.size()) end = text.size();
    for (std::size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

std::string LineAndColumn(const Position& p) {
    return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// Namespaces resolved by hand: pugixml keeps qualified names and xmlns attributes as they are.
std::string LocalName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strchr(name, ':');
    return colon ? std::string(colon + 1) : std::string(name);
}

std::string NamespaceOf(const pugi::xml_node& node) {
    std::string name = node.name();
    std::size_t colon = name.find(':');
    std::string attribute = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (pugi::xml_node n = node; n.type() == pugi::node_element; n = n.parent()) {
        pugi::xml_attribute a = n.attribute(attribute.c_str());
        if (a) return a.value();
    }
    return std::string();
}

bool IsCacheNamespace(const std::string& uri) {
    return uri == kCache10Namespace || uri == kCache101Namespace;
}

pugi::xml_node Child(const pugi::xml_node& parent, const char* localName, const std::string& ns) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && LocalName(c) == localName && NamespaceOf(c) == ns)
            return c;
    }
    return pugi::xml_node();
}

// The element's character content. Markup that a tool wrote unescaped inside a description
// (XHTML instead of escaped HTML) is kept as markup text, so the description keeps its HTML.
std::string TextOf(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        switch (c.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            text += c.value();
            break;
        case pugi::node_element: {
            std::ostringstream out;
            c.print(out, "", pugi::format_raw);
            text += out.str();
            break;
        }
        default:
            break;
        }
    }
    return text;
}

std::string ChildText(const pugi::xml_node& parent, const char* localName, const std::string& ns) {
    pugi::xml_node c = Child(parent, localName, ns);
    return c ? TextOf(c) : std::string();
}

std::optional<double> ParseDecimal(const std::string& raw) {
    std::string text = Trim(raw);
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return std::nullopt;
    double value = 0;
    std::from_chars_result r = std::from_chars(begin, end, value, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string FormatNumber(double value) {
    char buffer[64];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

bool IsHtmlFlag(const pugi::xml_node& description) {
    std::string flag = Trim(description.attribute("html").value());
    return EqualsIgnoringAsciiCase(flag, "true") || flag == "1";
}

GeocacheInfo ReadCache(const pugi::xml_node& cache) {
    std::string ns = NamespaceOf(cache);
    GeocacheInfo info;
    info.name = Trim(ChildText(cache, "name", ns));
    info.owner = Trim(ChildText(cache, "owner", ns));
    if (info.owner.empty()) info.owner = Trim(ChildText(cache, "placed_by", ns));
    info.type = Trim(ChildText(cache, "type", ns));
    info.container = Trim(ChildText(cache, "container", ns));
    info.difficulty = Trim(ChildText(cache, "difficulty", ns));
    info.terrain = Trim(ChildText(cache, "terrain", ns));
    if (pugi::xml_node d = Child(cache, "short_description", ns)) {
        info.shortDescription = TextOf(d);
        info.shortDescriptionIsHtml = IsHtmlFlag(d);
    }
    if (pugi::xml_node d = Child(cache, "long_description", ns)) {
        info.longDescription = TextOf(d);
        info.longDescriptionIsHtml = IsHtmlFlag(d);
    }
    info.encodedHints = Trim(ChildText(cache, "encoded_hints", ns));
    return info;
}

// GPX 1.0 puts the cache element straight into wpt, GPX 1.1 into its extensions; both are
// accepted in both versions because converters mix them up.
pugi::xml_node FindCache(const pugi::xml_node& wpt, const std::string& gpxNs) {
    for (pugi::xml_node c = wpt.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && LocalName(c) == "cache" && IsCacheNamespace(NamespaceOf(c)))
            return c;
    }
    if (pugi::xml_node extensions = Child(wpt, "extensions", gpxNs)) {
        for (pugi::xml_node c = extensions.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && LocalName(c) == "cache" &&
                IsCacheNamespace(NamespaceOf(c)))
                return c;
        }
    }
    return pugi::xml_node();
}

std::string Describe(const std::string& displayName, const std::string& name, long line) {
    std::string who = name.empty() ? "a waypoint without a name" : "the waypoint " + Quoted(name);
    return "In " + Quoted(displayName) + ", " + who + " on line " + std::to_string(line);
}

// Checks one coordinate; fills a problem sentence and returns false when the waypoint must go.
bool ReadCoordinate(const pugi::xml_node& wpt, const char* attribute, const char* word, double limit,
                    const std::string& where, double& value, std::string& problem) {
    pugi::xml_attribute a = wpt.attribute(attribute);
    if (!a) {
        problem = where + " has no " + word + " and was skipped.";
        return false;
    }
    std::optional<double> parsed = ParseDecimal(a.value());
    if (!parsed) {
        problem = where + " has the " + word + " " + Quoted(a.value()) +
                  ", which is not a number, and was skipped.";
        return false;
    }
    if (*parsed < -limit || *parsed > limit) {
        std::string bound = FormatNumber(limit);
        problem = where + " has the " + word + " " + FormatNumber(*parsed) + ", outside -" + bound +
                  " to +" + bound + ", and was skipped.";
        return false;
    }
    value = *parsed;
    return true;
}

const char* IcuNameOf(pugi::xml_encoding encoding) {
    switch (encoding) {
    case pugi::encoding_utf16_le: return "UTF-16LE";
    case pugi::encoding_utf16_be: return "UTF-16BE";
    case pugi::encoding_utf32_le: return "UTF-32LE";
    case pugi::encoding_utf32_be: return "UTF-32BE";
    case pugi::encoding_latin1: return "ISO-8859-1";
    default: return nullptr;
    }
}

// The encoding named in the XML declaration, if the file starts with one.
std::string DeclaredEncoding(const char* data, std::size_t size) {
    std::string head(data, size < 256 ? size : 256);
    if (head.compare(0, 5, "<?xml") != 0) return std::string();
    std::size_t end = head.find("?>");
    if (end == std::string::npos) return std::string();
    std::string declaration = head.substr(0, end);
    std::size_t at = declaration.find("encoding");
    if (at == std::string::npos) return std::string();
    at = declaration.find_first_of("\"'", at);
    if (at == std::string::npos) return std::string();
    std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string::npos) return std::string();
    return declaration.substr(at + 1, close - at - 1);
}

bool HasUnicodeMark(const char* data, std::size_t size) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
    if (size >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) return true;
    if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return true;
    for (std::size_t i = 0; i < size && i < 4; ++i)
        if (b[i] == 0) return true;  // UTF-16 or UTF-32 without a mark
    return false;
}

// Converts to UTF-8 through ICU; false when ICU has no converter of that name.
bool ToUtf8(const char* data, std::size_t size, const char* encoding, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    if (U_FAILURE(status)) return false;
    ucnv_close(converter);
    if (size > static_cast<std::size_t>(INT32_MAX)) return false;
    icu::UnicodeString text(data, static_cast<int32_t>(size), encoding);
    out.clear();
    text.toUTF8String(out);
    return true;
}

}  // namespace

std::optional<double> ParseXmlDateTime(const std::string& raw) {
    std::string t = Trim(raw);
    auto digits = [&t](std::size_t at, std::size_t count, int& value) {
        if (at + count > t.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            value = value * 10 + (t[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
        !digits(8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2, hour) ||
        t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < t.size() && t[at] == '.') {
        double scale = 0.1;
        ++at;
        std::size_t start = at;
        for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, scale /= 10) fraction += (t[at] - '0') * scale;
        if (at == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (at < t.size()) {
        if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
        } else if ((t[at] == '+' || t[at] == '-') && at + 6 == t.size() && t[at + 3] == ':') {
            int oh, om;
            if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 14 || om > 59) return std::nullopt;
            offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Days since 1970-01-01 in the proleptic Gregorian calendar.
    int y = year - (month <= 2 ? 1 : 0);
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long days = era * 146097 + doe - 719468;
    double seconds = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second -
                     offsetMinutes * 60.0;
    return (seconds + fraction) * 1000.0;
}

GpxDocument ReadGpx(const char* data, std::size_t size, const std::string& displayName) {
    // Everything below works on UTF-8 so that offsets become exact lines and columns.
    std::string text;
    std::string declared = HasUnicodeMark(data, size) ? std::string() : DeclaredEncoding(data, size);
    pugi::xml_document document;
    pugi::xml_parse_result result;
    if (!declared.empty() && !EqualsIgnoringAsciiCase(declared, "utf-8") &&
        !EqualsIgnoringAsciiCase(declared, "utf8") && !EqualsIgnoringAsciiCase(declared, "us-ascii")) {
        if (!ToUtf8(data, size, declared.c_str(), text))
            throw GpxError("The file " + Quoted(displayName) + " declares the character encoding " +
                           Quoted(Printable(declared)) + ", which is not supported.");
    } else {
        text.assign(data, size);
        if (HasUnicodeMark(data, size)) {
            result = document.load_buffer(data, size, pugi::parse_default, pugi::encoding_auto);
            if (const char* icuName = IcuNameOf(result.encoding)) {
                if (!ToUtf8(data, size, icuName, text))
                    throw GpxError("The file " + Quoted(displayName) +
                                   " uses a character encoding that is not supported.");
            }
        }
    }
    result = document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        std::string reason = result.description();
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        throw GpxError("The file " + Quoted(displayName) + " is not well-formed XML (" + reason + ") at " +
                       LineAndColumn(PositionOf(text, result.offset)) + ".");
    }

    pugi::xml_node root = document.document_element();
    std::string rootNs = NamespaceOf(root);
    if (LocalName(root) != "gpx" ||
        (!rootNs.empty() && rootNs != kGpx10Namespace && rootNs != kGpx11Namespace)) {
        std::string what = "<" + std::string(root.name()) + ">";
        if (!rootNs.empty()) what += " in the namespace " + Quoted(rootNs);
        throw GpxError("The file " + Quoted(displayName) + " is not a GPX file: its document element " +
                       what + " at " + LineAndColumn(PositionOf(text, root.offset_debug() - 1)) +
                       " is not <gpx>.");
    }

    GpxDocument gpx;
    if (rootNs == kGpx10Namespace) gpx.version = "1.0";
    else if (rootNs == kGpx11Namespace) gpx.version = "1.1";
    else {
        std::string v = Trim(root.attribute("version").value());
        if (v == "1.0" || v == "1.1") gpx.version = v;
    }

    for (pugi::xml_node wpt = root.first_child(); wpt; wpt = wpt.next_sibling()) {
        if (wpt.type() != pugi::node_element || LocalName(wpt) != "wpt" || NamespaceOf(wpt) != rootNs)
            continue;
        GpxWaypoint w;
        // offset_debug points at the element's name, one past its '<'.
        w.line = static_cast<int>(PositionOf(text, wpt.offset_debug() - 1).line);
        w.name = Trim(ChildText(wpt, "name", rootNs));
        std::string where = Describe(displayName, w.name, w.line);
        std::string problem;
        if (!ReadCoordinate(wpt, "lat", "latitude", 90.0, where, w.latitude, problem) ||
            !ReadCoordinate(wpt, "lon", "longitude", 180.0, where, w.longitude, problem)) {
            gpx.problems.push_back(problem);
            continue;
        }
        // Comments keep their edge whitespace: a receiver's comment may start with line breaks.
        w.comment = ChildText(wpt, "cmt", rootNs);
        w.description = ChildText(wpt, "desc", rootNs);
        w.symbol = Trim(ChildText(wpt, "sym", rootNs));
        w.found = EqualsIgnoringAsciiCase(w.symbol, "Geocache Found");
        if (pugi::xml_node ele = Child(wpt, "ele", rootNs)) w.elevation = ParseDecimal(TextOf(ele));
        if (pugi::xml_node time = Child(wpt, "time", rootNs)) w.time = ParseXmlDateTime(TextOf(time));
        if (pugi::xml_node cache = FindCache(wpt, rootNs)) w.cache = ReadCache(cache);
        gpx.waypoints.push_back(std::move(w));
    }
    return gpx;
}

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string CannotRead(const std::string& path, int error) {
    std::string reason = std::strerror(error);
    return "The file " + Quoted(path) + " could not be read: " + reason + ".";
}

}  // namespace

GpxDocument ReadGpxFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY));
    struct stat info;
    if (fd.get() < 0) {
        int error = errno;
        // Windows refuses to open a directory as "permission denied"; say what it is instead.
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
        throw GpxError(CannotRead(path, error));
    }
    if (::fstat(fd.get(), &info) != 0) throw GpxError(CannotRead(path, errno));
    if (S_ISDIR(info.st_mode)) throw GpxError(CannotRead(path, EISDIR));
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw GpxError(CannotRead(path, errno));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes)
            throw GpxError("The file " + Quoted(path) + " is larger than 256 MiB and was not read.");
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return ReadGpx(data.data(), data.size(), path);
}

}  // namespace qxlink
