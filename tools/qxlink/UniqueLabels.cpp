#include "UniqueLabels.h"

#include <map>
#include <string>

#include "GeocacheRecords.h"

namespace qxlink {
namespace {

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString Key(const icu::UnicodeString& label) {
    icu::UnicodeString key(label);
    return key.foldCase();
}

}  // namespace

void MakeLabelsUnique(std::vector<SendItem>& items, int32_t maxLabelLength) {
    // Folded stored label -> the item that has it, to name it in the note.
    std::map<icu::UnicodeString, const SendItem*> taken;
    const int32_t room = maxLabelLength - 1;
    for (SendItem& item : items) {
        if (item.label.isEmpty()) continue;  // refused before anything is sent
        icu::UnicodeString stored = qxplugin::CleanLabel(item.label, maxLabelLength);
        if (stored.isEmpty()) continue;
        auto clash = taken.find(Key(stored));
        if (clash == taken.end()) {
            taken[Key(stored)] = &item;
            continue;
        }
        icu::UnicodeString unique;
        for (int n = 2;; ++n) {
            icu::UnicodeString suffix = icu::UnicodeString::fromUTF8("~" + std::to_string(n));
            if (suffix.length() >= room) break;  // a receiver this short cannot tell them apart
            icu::UnicodeString candidate(stored, 0, room - suffix.length());
            candidate += suffix;
            if (taken.find(Key(candidate)) == taken.end()) {
                unique = candidate;
                break;
            }
        }
        if (unique.isEmpty()) continue;
        item.labelNote = "labelled \"" + Utf8(unique) + "\" because \"" + Utf8(stored) + "\" is already the label of " +
                         clash->second->name + ".";
        item.label = PlainTextAsHtml(Utf8(unique));
        taken[Key(unique)] = &item;
    }
}

}  // namespace qxlink
