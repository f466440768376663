#include "GpxReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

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
// The Groundspeak cache schemas whose elements this reader uses are the same in every version.
const char* const kCacheNamespaces[] = {
    "http://www.groundspeak.com/cache/1/0",   "http://www.groundspeak.com/cache/1/0/1",
    "http://www.groundspeak.com/cache/1/0/2", "http://www.groundspeak.com/cache/1/1",
    "http://www.groundspeak.com/cache/1/2",
};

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

// Where every line starts, taken before the text is parsed in place (parsing rewrites escapes
// and line ends inside the buffer), so any number of offsets is placed in logarithmic time.
class LineIndex {
public:
    explicit LineIndex(const std::string& text) {
        const char* begin = text.data();
        const char* end = begin + text.size();
        for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
            newlines_.push_back(static_cast<uint32_t>(p - begin));
    }
    long LineOf(std::size_t offset) const {
        return 1 + static_cast<long>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) - newlines_.begin());
    }
    std::size_t LineStart(long line) const { return line <= 1 ? 0 : newlines_[line - 2] + 1; }

private:
    std::vector<uint32_t> newlines_;
};

// Columns count characters, so only the bytes of the offset's own line are looked at.
Position PositionOf(const std::string& text, const LineIndex& lines, std::ptrdiff_t offset) {
    std::size_t end = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (end > text.size()) end = text.size();
    Position position{lines.LineOf(end), 1};
    for (std::size_t i = lines.LineStart(position.line); i < end; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position.column;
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

// The namespace an unprefixed child of `node` would be in.
std::string DefaultNamespaceOf(const pugi::xml_node& node) {
    for (pugi::xml_node n = node; n.type() == pugi::node_element; n = n.parent())
        if (pugi::xml_attribute a = n.attribute("xmlns")) return a.value();
    return std::string();
}

// NamespaceOf, without the walk up the tree for the common case of an element that has no
// prefix and declares no namespace itself: it is in `inheritedDefault`, its parent's default.
std::string NamespaceIn(const pugi::xml_node& node, const std::string& inheritedDefault) {
    if (std::strchr(node.name(), ':')) return NamespaceOf(node);
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        if (std::strcmp(a.name(), "xmlns") == 0) return a.value();
    return inheritedDefault;
}

bool IsCacheNamespace(const std::string& uri) {
    for (const char* known : kCacheNamespaces)
        if (uri == known) return true;
    return false;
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

namespace {

// The byte offset of the first byte that is not part of a well-formed UTF-8 character, or npos.
// Overlong forms, surrogates and values above U+10FFFF count as malformed, as in XML.
std::size_t FirstInvalidUtf8(const std::string& text) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) length = 3, low = 0xA0;
        else if (c == 0xED) length = 3, high = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) length = 3;
        else if (c == 0xF0) length = 4, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) length = 4, high = 0x8F;
        else return i;
        if (i + 1 >= n || b[i + 1] < low || b[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k)
            if (i + k >= n || (b[i + k] & 0xC0) != 0x80) return i;
        i += length;
    }
    return std::string::npos;
}

std::string HexByte(unsigned char c) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

// Whatever the file's encoding, the text ends up as UTF-8 in `text`; a file that says it is
// UTF-8 (or says nothing, which means UTF-8 in XML) must be.
void NormaliseToUtf8(std::string& text, const std::string& displayName) {
    const bool marked = HasUnicodeMark(text.data(), text.size());
    std::string declared = marked ? std::string() : DeclaredEncoding(text.data(), text.size());
    if (!declared.empty() && !EqualsIgnoringAsciiCase(declared, "utf-8") &&
        !EqualsIgnoringAsciiCase(declared, "utf8") && !EqualsIgnoringAsciiCase(declared, "us-ascii")) {
        std::string converted;
        if (!ToUtf8(text.data(), text.size(), declared.c_str(), converted))
            throw GpxError("The file " + Quoted(displayName) + " declares the character encoding " +
                           Quoted(Printable(declared)) + ", which is not supported.");
        text.swap(converted);
        return;
    }
    if (marked) {
        pugi::xml_document probe;
        pugi::xml_parse_result detected = probe.load_buffer(text.data(), text.size() < 4 ? text.size() : 4,
                                                            pugi::parse_minimal, pugi::encoding_auto);
        if (const char* icuName = IcuNameOf(detected.encoding)) {
            std::string converted;
            if (!ToUtf8(text.data(), text.size(), icuName, converted))
                throw GpxError("The file " + Quoted(displayName) +
                               " uses a character encoding that is not supported.");
            text.swap(converted);
            return;
        }
    }
    std::size_t bad = FirstInvalidUtf8(text);
    if (bad != std::string::npos) {
        LineIndex lines(text);
        throw GpxError("The file " + Quoted(displayName) + " is not valid UTF-8: the byte " +
                       HexByte(static_cast<unsigned char>(text[bad])) + " at " +
                       LineAndColumn(PositionOf(text, lines, static_cast<std::ptrdiff_t>(bad))) +
                       " is not part of a UTF-8 character; a file in another encoding, such as "
                       "ISO-8859-1, must name it in its XML declaration.");
    }
}

// The XML parser turns a numeric character reference into UTF-8 without asking whether it names
// a character: a value past U+10FFFF wraps or becomes bytes that are not UTF-8, a surrogate
// becomes an unpaired half, and &#0; ends the text early. Such a file is not well-formed XML, so
// it is refused here, where the reference's line and column are still known. Comments, CDATA
// sections and processing instructions hold no references and are stepped over.
void RefuseBadCharacterReferences(const std::string& text, const LineIndex& lines, const std::string& displayName) {
    const std::size_t n = text.size();
    std::size_t at = 0;
    // Each search starts where the last one of its kind ended, so the scan stays linear.
    std::size_t amp = text.find('&'), open = text.find('<');
    for (;;) {
        if (amp != std::string::npos && amp < at) amp = text.find('&', at);
        if (open != std::string::npos && open < at) open = text.find('<', at);
        if (amp == std::string::npos) return;
        if (open < amp) {
            const char* close = nullptr;
            if (text.compare(open, 4, "<!--") == 0) close = "-->";
            else if (text.compare(open, 9, "<![CDATA[") == 0) close = "]]>";
            else if (text.compare(open, 2, "<?") == 0) close = "?>";
            if (close == nullptr) {
                at = open + 1;
                continue;
            }
            const std::size_t end = text.find(close, open + 2);
            if (end == std::string::npos) return;  // left for the parser to refuse
            at = end + std::strlen(close);
            continue;
        }
        at = amp + 1;
        if (at >= n || text[at] != '#') continue;
        std::size_t i = at + 1;
        const bool hex = i < n && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const std::size_t digitsStart = i;
        uint32_t value = 0;
        bool tooLarge = false;
        for (; i < n; ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else break;
            if (!tooLarge) {
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
                if (value > 0x10FFFF) tooLarge = true;
            }
        }
        if (i == digitsStart || i >= n || text[i] != ';') continue;  // not a reference; the parser decides
        if (tooLarge || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
            const std::string reference = text.substr(amp, i + 1 - amp);
            throw GpxError("The file " + Quoted(displayName) + " is not well-formed XML: the character reference " +
                           Quoted(reference.size() > 24 ? reference.substr(0, 20) + "..." : reference) + " at " +
                           LineAndColumn(PositionOf(text, lines, static_cast<std::ptrdiff_t>(amp))) +
                           " names no character.");
        }
        at = i + 1;
    }
}

bool IsElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

void ReadCacheInto(const pugi::xml_node& cache, GeocacheInfo& info) {
    const std::string ns = NamespaceOf(cache);
    std::string placedBy;
    for (pugi::xml_node c = cache.first_child(); c; c = c.next_sibling()) {
        if (!IsElement(c) || NamespaceOf(c) != ns) continue;
        const std::string name = LocalName(c);
        if (name == "name") info.name = Trim(TextOf(c));
        else if (name == "owner") info.owner = Trim(TextOf(c));
        else if (name == "placed_by") placedBy = Trim(TextOf(c));
        else if (name == "type") info.type = Trim(TextOf(c));
        else if (name == "container") info.container = Trim(TextOf(c));
        else if (name == "difficulty") info.difficulty = Trim(TextOf(c));
        else if (name == "terrain") info.terrain = Trim(TextOf(c));
        else if (name == "short_description") {
            info.shortDescription = TextOf(c);
            info.shortDescriptionIsHtml = IsHtmlFlag(c);
        } else if (name == "long_description") {
            info.longDescription = TextOf(c);
            info.longDescriptionIsHtml = IsHtmlFlag(c);
        } else if (name == "encoded_hints") info.encodedHints = Trim(TextOf(c));
        else continue;
    }
    if (info.owner.empty()) info.owner = placedBy;
}

bool IsCacheElement(const pugi::xml_node& node) {
    return IsElement(node) && LocalName(node) == "cache" && IsCacheNamespace(NamespaceOf(node));
}

// One pass over the waypoint's children. GPX 1.0 puts the cache element straight into wpt,
// GPX 1.1 into its extensions; both are accepted in both versions because converters mix
// them up. The first of each element counts.
void ReadWaypointChildren(const pugi::xml_node& wpt, const std::string& gpxNs, GpxWaypoint& w) {
    bool haveName = false, haveCmt = false, haveDesc = false, haveSym = false, haveEle = false,
         haveTime = false;
    pugi::xml_node cache;
    const std::string wptDefault = DefaultNamespaceOf(wpt);
    for (pugi::xml_node c = wpt.first_child(); c; c = c.next_sibling()) {
        if (!IsElement(c)) continue;
        const std::string ns = NamespaceIn(c, wptDefault);
        if (ns != gpxNs) {
            if (!cache && LocalName(c) == "cache" && IsCacheNamespace(ns)) cache = c;
            continue;
        }
        const std::string name = LocalName(c);
        if (name == "name" && !haveName) {
            w.name = Trim(TextOf(c));
            haveName = true;
        } else if (name == "cmt" && !haveCmt) {
            // Comments keep their edge whitespace: a receiver's comment may start with line breaks.
            w.comment = TextOf(c);
            haveCmt = true;
        } else if (name == "desc" && !haveDesc) {
            w.description = TextOf(c);
            haveDesc = true;
        } else if (name == "sym" && !haveSym) {
            w.symbol = Trim(TextOf(c));
            haveSym = true;
        } else if (name == "ele" && !haveEle) {
            w.elevation = ParseDecimal(TextOf(c));
            haveEle = true;
        } else if (name == "time" && !haveTime) {
            w.time = ParseXmlDateTime(TextOf(c));
            haveTime = true;
        } else if (name == "extensions" && !cache) {
            for (pugi::xml_node e = c.first_child(); e; e = e.next_sibling())
                if (IsCacheElement(e)) {
                    cache = e;
                    break;
                }
        }
    }
    w.found = EqualsIgnoringAsciiCase(w.symbol, "Geocache Found");
    if (cache) {
        w.cache = std::make_shared<GeocacheInfo>();
        ReadCacheInto(cache, *w.cache);
    }
}

void Refuse(const std::string& displayName, const std::string& text, const LineIndex& lines,
            const pugi::xml_parse_result& result) {
    std::string reason = result.description();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    throw GpxError("The file " + Quoted(displayName) + " is not well-formed XML (" + reason + ") at " +
                   LineAndColumn(PositionOf(text, lines, result.offset)) + ".");
}

// The document element must be GPX 1.0, 1.1, or GPX without a namespace; `offset` is where its
// start tag begins in the file.
std::string CheckRoot(const pugi::xml_node& root, const std::string& displayName, const std::string& text,
                      const LineIndex& lines, std::ptrdiff_t offset, std::string& version) {
    std::string rootNs = NamespaceOf(root);
    if (LocalName(root) != "gpx") {
        std::string what = "<" + Printable(root.name()) + ">";
        if (!rootNs.empty()) what += " in the namespace " + Quoted(Printable(rootNs));
        throw GpxError("The file " + Quoted(displayName) + " is not a GPX file: its document element " +
                       what + " at " + LineAndColumn(PositionOf(text, lines, offset)) + " is not <gpx>.");
    }
    if (!rootNs.empty() && rootNs != kGpx10Namespace && rootNs != kGpx11Namespace) {
        throw GpxError("The file " + Quoted(displayName) + " is not GPX 1.0 or 1.1: its document element <" +
                       Printable(root.name()) + "> at " + LineAndColumn(PositionOf(text, lines, offset)) +
                       " is in the namespace " + Quoted(Printable(rootNs)) + ", and only \"" +
                       kGpx10Namespace + "\" and \"" + kGpx11Namespace + "\" are read.");
    }
    if (rootNs == kGpx10Namespace) version = "1.0";
    else if (rootNs == kGpx11Namespace) version = "1.1";
    else {
        std::string v = Trim(root.attribute("version").value());
        if (v == "1.0" || v == "1.1") version = v;
    }
    return rootNs;
}

// The waypoints among `parent`'s children. `base` turns an offset into the parsed buffer into
// an offset into the file.
void ReadWaypoints(const pugi::xml_node& parent, const std::string& rootNs, std::ptrdiff_t base,
                   const LineIndex& lines, const std::string& displayName, GpxDocument& gpx) {
    const std::string parentDefault = DefaultNamespaceOf(parent);
    for (pugi::xml_node wpt = parent.first_child(); wpt; wpt = wpt.next_sibling()) {
        if (wpt.type() != pugi::node_element || LocalName(wpt) != "wpt" || NamespaceIn(wpt, parentDefault) != rootNs)
            continue;
        GpxWaypoint w;
        // offset_debug points at the element's name, one past its '<'.
        w.line = static_cast<int>(lines.LineOf(static_cast<std::size_t>(base + wpt.offset_debug() - 1)));
        ReadWaypointChildren(wpt, rootNs, w);
        std::string where = Describe(displayName, w.name, w.line);
        std::string problem;
        if (!ReadCoordinate(wpt, "lat", "latitude", 90.0, where, w.latitude, problem) ||
            !ReadCoordinate(wpt, "lon", "longitude", 180.0, where, w.longitude, problem)) {
            gpx.problems.push_back(problem);
            continue;
        }
        gpx.waypoints.push_back(std::move(w));
    }
}

// The whole document as one tree: for documents the split below does not cover, and for the
// exact message of a document that is not well-formed. The parser works on a copy, so that a
// fault's column is counted in the text as the file has it.
GpxDocument ParseWhole(const std::string& text, const LineIndex& lines, const std::string& displayName) {
    pugi::xml_document document;
    pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) Refuse(displayName, text, lines, result);
    pugi::xml_node root = document.document_element();
    GpxDocument gpx;
    std::string rootNs = CheckRoot(root, displayName, text, lines, root.offset_debug() - 1, gpx.version);
    ReadWaypoints(root, rootNs, 0, lines, displayName, gpx);
    return gpx;
}

// Finds the end of markup that begins at `at` ('<'); npos when the text ends first or the
// markup is one this split leaves to the whole-document parse. `depth` changes with start and
// end tags.
std::size_t SkipMarkup(const std::string& t, std::size_t at, int& depth) {
    auto after = [&t](std::size_t from, const char* close) {
        std::size_t end = t.find(close, from);
        return end == std::string::npos ? end : end + std::strlen(close);
    };
    const char second = at + 1 < t.size() ? t[at + 1] : '\0';
    if (second == '!') {
        if (t.compare(at, 4, "<!--") == 0) return after(at + 4, "-->");
        if (t.compare(at, 9, "<![CDATA[") == 0) return after(at + 9, "]]>");
        return std::string::npos;  // a document type declaration
    }
    if (second == '?') return after(at + 2, "?>");
    bool closing = at + 1 < t.size() && t[at + 1] == '/';
    char quote = 0;
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        char c = t[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return std::string::npos;
        } else if (c == '>') {
            if (closing) --depth;
            else if (t[i - 1] != '/') ++depth;
            return i + 1;
        }
    }
    return std::string::npos;
}

// About this much of the file is parsed into a tree at a time.
const std::size_t kBatchBytes = 1u << 20;

// Parses the document element's children in batches of whole elements, each wrapped in a copy
// of the document element's start tag so that namespaces resolve as in the file, and keeps only
// the waypoints read from each batch: memory stays near the size of the file. False when the
// document has a shape this split does not handle or a batch is not well-formed; the caller
// then parses the whole document, which gives the exact message.
bool ParseInBatches(const std::string& text, const LineIndex& lines, const std::string& displayName,
                    GpxDocument& gpx) {
    int depth = 0;
    std::size_t at = 0;
    std::size_t rootStart = std::string::npos;
    // The prolog: declarations, comments and processing instructions before the document element.
    while ((at = text.find('<', at)) != std::string::npos) {
        if (text.compare(at, 2, "<!") != 0 && text.compare(at, 2, "<?") != 0) {
            rootStart = at;
            break;
        }
        if (text.compare(at, 4, "<!--") != 0 && text.compare(at, 2, "<?") != 0) return false;
        at = SkipMarkup(text, at, depth);
        if (at == std::string::npos) return false;
    }
    if (rootStart == std::string::npos) return false;
    std::size_t rootTagEnd = SkipMarkup(text, rootStart, depth);
    if (rootTagEnd == std::string::npos || depth != 1 || text[rootStart + 1] == '/') return false;
    std::string rootTag = text.substr(rootStart, rootTagEnd - rootStart);
    std::size_t nameEnd = rootTag.find_first_of(" \t\r\n/>", 1);
    std::string rootName = rootTag.substr(1, nameEnd - 1);

    // The document element alone, for its name, namespace and version.
    std::string rootAlone = rootTag.substr(0, rootTag.size() - 1) + "/>";
    pugi::xml_document rootDocument;
    if (!rootDocument.load_buffer_inplace(&rootAlone[0], rootAlone.size(), pugi::parse_default, pugi::encoding_utf8))
        return false;
    std::string rootNs =
        CheckRoot(rootDocument.document_element(), displayName, text, lines, static_cast<std::ptrdiff_t>(rootStart), gpx.version);

    const std::string rootEnd = "</" + rootName + ">";
    std::string batch;
    std::size_t batchStart = rootTagEnd;
    at = rootTagEnd;
    bool ended = false;
    for (;;) {
        std::size_t next = text.find('<', at);
        if (next == std::string::npos) return false;
        std::size_t end = SkipMarkup(text, next, depth);
        if (end == std::string::npos) return false;
        bool rootClosed = depth == 0;
        if (depth == 1 || rootClosed) {
            // A batch ends between two children of the document element.
            std::size_t stop = rootClosed ? next : end;
            if (rootClosed || stop - batchStart >= kBatchBytes) {
                batch.assign(rootTag);
                const std::ptrdiff_t base =
                    static_cast<std::ptrdiff_t>(batchStart) - static_cast<std::ptrdiff_t>(rootTag.size());
                batch.append(text, batchStart, stop - batchStart);
                batch += rootEnd;
                pugi::xml_document document;
                if (!document.load_buffer_inplace(&batch[0], batch.size(), pugi::parse_default, pugi::encoding_utf8))
                    return false;
                ReadWaypoints(document.document_element(), rootNs, base, lines, displayName, gpx);
                batchStart = stop;
            }
        }
        at = end;
        if (rootClosed) {
            if (text.compare(next, rootEnd.size(), rootEnd) != 0) return false;
            ended = true;
            break;
        }
    }
    // After the document element only comments, processing instructions and white space.
    while (ended && (at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        if (text.compare(at, 4, "<!--") != 0 && text.compare(at, 2, "<?") != 0) return false;
        at = SkipMarkup(text, at, depth);
        if (at == std::string::npos) return false;
    }
    return ended;
}

// Parses `text`, which is used up.
GpxDocument ParseGpx(std::string& text, const std::string& displayName) {
    NormaliseToUtf8(text, displayName);
    const LineIndex lines(text);
    RefuseBadCharacterReferences(text, lines, displayName);
    GpxDocument gpx;
    if (ParseInBatches(text, lines, displayName, gpx)) return gpx;
    return ParseWhole(text, lines, displayName);
}

}  // namespace

GpxDocument ReadGpx(const char* data, std::size_t size, const std::string& displayName) {
    std::string text(data, size);
    return ParseGpx(text, displayName);
}

GpxDocument ReadGpxText(std::string&& text, const std::string& displayName) {
    std::string owned(std::move(text));
    return ParseGpx(owned, displayName);
}

}  // namespace qxlink
