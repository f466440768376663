#include "UniqueLabels.h"

#include <map>
#include <string>

#include <unicode/uchar.h>

#include "ByteString.h"
#include "GeocacheRecords.h"

namespace qxlink {
namespace {

using UnicodeStrUtils::ToUtf8;

icu::UnicodeString Key(const icu::UnicodeString& label) {
    icu::UnicodeString key(label);
    return key.foldCase();
}

// Without the white space a cut can leave at the end: a receiver shows "Old mill " as it shows
// "Old mill". A label of nothing but white space is kept as it is.
icu::UnicodeString WithoutTrailingWhiteSpace(const icu::UnicodeString& label) {
    int32_t end = label.length();
    while (end > 0 && u_isUWhiteSpace(label.char32At(end - 1))) end = label.moveIndex32(end, -1);
    return end > 0 ? icu::UnicodeString(label, 0, end) : label;
}

}  // namespace

void MakeLabelsUnique(std::vector<SendItem>& items, int32_t maxLabelLength) {
    std::vector<ItemLabel> labels;
    labels.reserve(items.size());
    for (const SendItem& item : items) labels.push_back(ItemLabel{item.label, item.name, item.labelNote});
    MakeLabelsUnique(labels, maxLabelLength);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].label = std::move(labels[i].label);
        items[i].labelNote = std::move(labels[i].labelNote);
    }
}

void MakeLabelsUnique(std::vector<ItemLabel>& items, int32_t maxLabelLength) {
    // Folded stored label -> the item that has it, to name it in the note.
    std::map<icu::UnicodeString, const ItemLabel*> taken;
    const int32_t room = maxLabelLength - 1;
    for (ItemLabel& item : items) {
        if (item.label.isEmpty()) continue;  // refused before anything is sent
        const icu::UnicodeString cut = qxplugin::CleanLabel(item.label, maxLabelLength);
        const icu::UnicodeString stored = WithoutTrailingWhiteSpace(cut);
        if (stored.isEmpty()) continue;
        // Handed to the core already cut and trimmed, so that it stores it as it is.
        if (stored.length() != cut.length()) item.label = PlainTextAsHtml(ToUtf8(stored));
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
        item.labelNote = "labelled \"" + ToUtf8(unique) + "\" because \"" + ToUtf8(stored) + "\" is already the label of " +
                         clash->second->name + ".";
        item.label = PlainTextAsHtml(ToUtf8(unique));
        taken[Key(unique)] = &item;
    }
}

}  // namespace qxlink
