#include "GpxItems.h"

namespace qxlink {
namespace {

const char16_t* const kLineBreak = u"\r\n";

icu::UnicodeString FromUtf8(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// An HTML description stays HTML; a plain one is escaped so tags written as text survive.
icu::UnicodeString DescriptionText(const std::string& text, bool isHtml) {
    return isHtml ? FromUtf8(text) : PlainTextAsHtml(text);
}

icu::UnicodeString Header(const GeocacheInfo& cache) {
    icu::UnicodeString header;
    // Ends each line it adds with CR LF, so a non-empty header always ends in a line break.
    auto line = [&header](const icu::UnicodeString& text) {
        if (text.isEmpty()) return;
        header += text;
        header += kLineBreak;
    };
    line(PlainTextAsHtml(cache.name));
    // Tested here because the "by " prefix would get an empty owner past the check in line().
    if (!cache.owner.empty()) line(icu::UnicodeString(u"by ") + PlainTextAsHtml(cache.owner));
    if (!cache.difficulty.empty() || !cache.terrain.empty()) {
        // One missing rating shows as "?": no difficulty and terrain 3 give "D/T: ?/3".
        std::string dt = "D/T: " + (cache.difficulty.empty() ? "?" : cache.difficulty) + "/" +
                         (cache.terrain.empty() ? "?" : cache.terrain);
        line(PlainTextAsHtml(dt));
    }
    if (!cache.container.empty()) line(PlainTextAsHtml("Size: " + cache.container));
    return header;
}

icu::UnicodeString Body(const GeocacheInfo& cache) {
    icu::UnicodeString shortText = DescriptionText(cache.shortDescription, cache.shortDescriptionIsHtml);
    icu::UnicodeString longText = DescriptionText(cache.longDescription, cache.longDescriptionIsHtml);
    if (shortText.isEmpty()) return longText;
    if (longText.isEmpty()) return shortText;
    return shortText + kLineBreak + kLineBreak + longText;
}

}  // namespace

icu::UnicodeString PlainTextAsHtml(const std::string& utf8) {
    icu::UnicodeString text = FromUtf8(utf8);
    // Sized for the text at once: appending unit by unit grows the buffer in steps that leave
    // it up to a quarter too large, which 50,000 items of a pocket query hold for the whole run.
    icu::UnicodeString out(text.length() + 8, 0, 0);
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'\r':
            out += kLineBreak;
            if (i + 1 < text.length() && text.charAt(i + 1) == u'\n') ++i;
            break;
        case u'\n': out += kLineBreak; break;
        default: out += c; break;
        }
    }
    return out;
}

SendItem MakeSendItem(const GpxWaypoint& waypoint, const std::string& file, LabelChoice label) {
    SendItem item;
    item.file = file;
    item.line = waypoint.line;
    item.name = waypoint.name;
    item.latitude = waypoint.latitude;
    item.longitude = waypoint.longitude;
    item.found = waypoint.found ? 1 : 0;
    item.hasElevation = waypoint.elevation.has_value();
    if (waypoint.cache) {
        const GeocacheInfo& cache = *waypoint.cache;
        item.kind = SendItem::Geocache;
        item.id = FromUtf8(waypoint.name);
        // A cache without a name falls back to the waypoint name even when Name is chosen.
        bool byName = label == LabelChoice::Name && !cache.name.empty();
        item.label = PlainTextAsHtml(byName ? cache.name : waypoint.name);
        item.type = FromUtf8(cache.type);
        item.header = Header(cache);
        item.body = Body(cache);
        if (!cache.encodedHints.empty())
            item.footer = icu::UnicodeString(kLineBreak) + u"Hint: " + PlainTextAsHtml(cache.encodedHints);
    } else {
        item.kind = SendItem::Waypoint;
        item.label = PlainTextAsHtml(waypoint.name);
        // Pocket queries put the waypoint's title in desc and the owner's note in cmt; other
        // tools write only one of them. Keep both when they differ.
        std::string description = Trim(waypoint.description);
        std::string note = Trim(waypoint.comment);
        std::string comment = description;
        // Both texts are trimmed first, so "Parking" and " Parking\n" count as equal and appear
        // once. With "Gate locked" as the note, the result is "Parking\nGate locked", and
        // PlainTextAsHtml turns that \n into CR LF.
        if (!note.empty() && note != description)
            comment = description.empty() ? note : description + "\n" + note;
        item.body = PlainTextAsHtml(comment);
    }
    return item;
}

}  // namespace qxlink
