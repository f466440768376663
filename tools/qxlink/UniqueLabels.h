// Labels that stay apart on the receiver. A receiver replaces a stored waypoint of the same
// label, so two caches whose labels become equal once cleaned and cut to the receiver's length
// (long names with --label name, say) would leave only the later one. Runs before anything is
// sent, on the calling thread.
#ifndef QX_TOOLS_QXLINK_UNIQUE_LABELS_H
#define QX_TOOLS_QXLINK_UNIQUE_LABELS_H

#include <cstdint>
#include <vector>

#include "GpxItems.h"
#include "ReceiverModels.h"

namespace qxlink {

// Gives each item the label the receiver will store: cleaned, made storable and cut as the
// plugin core does, without the white space a cut can leave at its end (written back to the
// item's label where it drops any). Each item whose stored label equals an earlier item's,
// compared without regard to case, gets a short suffix ("~2", "~3", ...) in place of its last
// characters, and its labelNote says so.
void MakeLabelsUnique(std::vector<SendItem>& items, int32_t maxLabelLength = dmGantry::kReceiverLabelLength);

// The same over only what it reads and writes of each item, for a caller that does not hold all
// the items at once (the dry run of a large file makes each again when it shows it).
struct ItemLabel {
    icu::UnicodeString label;  // in: the item's label; out: the one to hand to the core
    std::string name;          // the item's name, to say which one a label clashed with
    std::string labelNote;     // out
};
void MakeLabelsUnique(std::vector<ItemLabel>& labels, int32_t maxLabelLength = dmGantry::kReceiverLabelLength);

}  // namespace qxlink

#endif
