#include "ReceiverModels.h"

#include <algorithm>

#include "Requests.h"

namespace dmGantry {

namespace {

constexpr int32_t kLastBaseSymbol = 156;
constexpr int32_t kLastExtendedSymbol = 180;
constexpr int32_t kNoExtendedSymbols = -1;
// The longest comment that travels inside the Input Waypoint (one byte per code unit on the
// wire); a longer one needs the continuation chunks.
constexpr int32_t kInlineCommentLimit = static_cast<int32_t>(strata::kInlineCommentLimit);

// One row per firmware range of a model, looked up by firmware major version and, within it,
// the first row whose build bound is above the receiver's build (0: every build).
struct ModelRow {
    int32_t firmwareMajor;
    int32_t modelCode;
    int32_t beforeBuild;               // the row holds for builds below this; 0: every build
    int32_t commentLimit;              // UTF-16 code units
    int32_t firstExtendedSymbolMinor;  // minor version from which 157 to 180 show
};

const ModelRow kModels[] = {
    {1, 2, 0, 399, kNoExtendedSymbols},
    // Second-generation firmware before build 126694 keeps only inline comments.
    {2, 3, 126694, kInlineCommentLimit, 5},
    {2, 3, 0, 14999, 5},
};

const ModelRow* RowFor(const ReceiverFirmware& firmware) {
    for (const ModelRow& row : kModels) {
        if (row.firmwareMajor != firmware.major) continue;
        // A version without a build number is taken as the newest of its major version.
        if (row.beforeBuild == 0 || (firmware.build != 0 && firmware.build < row.beforeBuild)) return &row;
    }
    return nullptr;
}

WaypointLimitSettings LimitsOf(bool extendedSymbols, int32_t commentLimit) {
    WaypointLimitSettings limits;
    limits.writable = true;
    limits.maxLabelLength = kReceiverLabelLength;
    limits.supportsComment = true;
    limits.maxCommentLength = commentLimit;
    limits.supportsElevation = true;
    for (int32_t symbol = 0; symbol <= kLastBaseSymbol; ++symbol) limits.supportedSymbols.insert(symbol);
    if (extendedSymbols) {
        for (int32_t symbol = kLastBaseSymbol + 1; symbol <= kLastExtendedSymbol; ++symbol)
            limits.supportedSymbols.insert(symbol);
    } else {
        // What receivers without the extended symbol set show instead of 157 to 180.
        limits.symbolSubstitutes = {{157, 124}, {158, 123}, {159, 124}};
        for (int32_t symbol = 160; symbol <= kLastExtendedSymbol; ++symbol) limits.symbolSubstitutes[symbol] = 123;
    }
    return limits;
}

}  // namespace

int32_t ReceiverModelCode(const ReceiverFirmware& firmware) {
    const ModelRow* row = RowFor(firmware);
    return row != nullptr ? row->modelCode : 0;
}

std::optional<WaypointLimitSettings> ReceiverLimits(const ReceiverFirmware& firmware, bool forSending) {
    const ModelRow* row = RowFor(firmware);
    if (row == nullptr) return std::nullopt;
    const bool extended =
        row->firstExtendedSymbolMinor != kNoExtendedSymbols && firmware.minor >= row->firstExtendedSymbolMinor;
    int32_t commentLimit = row->commentLimit;
    // A comment longer than fits inline can only travel in Input Comment chunks; accepting one
    // for a receiver that does not take them would lose it without a word. What such a
    // receiver sends back is kept whole.
    if (forSending && !firmware.commentContinuation) commentLimit = std::min(commentLimit, kInlineCommentLimit);
    return LimitsOf(extended, commentLimit);
}

std::vector<int32_t> ReceiverCommentLimits() {
    std::vector<int32_t> limits;
    for (const ModelRow& row : kModels) limits.push_back(row.commentLimit);
    std::sort(limits.begin(), limits.end());
    limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
    return limits;
}

std::optional<WaypointLimitSettings> ReceiverLimitsForCommentLimit(int32_t commentLimit) {
    for (const ModelRow& row : kModels) {
        if (row.commentLimit != commentLimit) continue;
        return LimitsOf(row.firstExtendedSymbolMinor != kNoExtendedSymbols, commentLimit);
    }
    return std::nullopt;
}

}  // namespace dmGantry
