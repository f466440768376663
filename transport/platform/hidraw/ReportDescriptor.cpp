#include "ReportDescriptor.h"

#include <map>
#include <utility>
#include <vector>

namespace dmGantry {
namespace platform {
namespace hidraw {

namespace {

enum ItemType { MainItem = 0, GlobalItem = 1, LocalItem = 2, ReservedItem = 3 };

enum MainTag { InputTag = 8, OutputTag = 9, CollectionTag = 10, FeatureTag = 11, EndCollectionTag = 12 };

enum GlobalTag { ReportSizeTag = 7, ReportIdTag = 8, ReportCountTag = 9, PushTag = 10, PopTag = 11 };

const uint8_t LongItemPrefix = 0xFE;

// The largest report whose length plus the id byte still fits the 16-bit lengths.
const uint64_t MaxReportBits = 65534ull * 8;

struct GlobalState {
    uint64_t reportSize = 0;
    uint64_t reportCount = 0;
    uint32_t reportId = 0;
};

uint16_t ByteLength(const std::map<uint32_t, uint64_t>& bitsById) {
    uint64_t longest = 0;
    for (const auto& entry : bitsById) {
        const uint64_t bytes = (entry.second + 7) / 8;
        if (bytes > longest) longest = bytes;
    }
    return bitsById.empty() ? 0 : static_cast<uint16_t>(longest + 1);
}

}  // namespace

bool ComputeReportLengths(const uint8_t* descriptor, size_t size, ReportLengths& lengths) {
    lengths = ReportLengths();
    if (descriptor == nullptr || size == 0) return false;

    GlobalState state;
    std::vector<GlobalState> stack;
    // Bits per report id, one map per main item kind (input, output, feature).
    std::map<uint32_t, uint64_t> bits[3];
    bool sawUnnumbered = false;
    bool sawMainItem = false;
    int depth = 0;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = descriptor[pos];
        if (prefix == LongItemPrefix) {
            // Long items carry no report data that any HID parser acts on; skip them whole.
            if (pos + 2 >= size) return false;
            const size_t dataSize = descriptor[pos + 1];
            if (pos + 3 + dataSize > size) return false;
            pos += 3 + dataSize;
            continue;
        }
        static const size_t dataSizes[4] = {0, 1, 2, 4};
        const size_t dataSize = dataSizes[prefix & 0x03];
        const int type = (prefix >> 2) & 0x03;
        const int tag = prefix >> 4;
        if (pos + 1 + dataSize > size) return false;
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i) {
            value |= static_cast<uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
        }
        pos += 1 + dataSize;

        switch (type) {
        case MainItem: {
            int kind = -1;
            if (tag == InputTag) kind = 0;
            else if (tag == OutputTag) kind = 1;
            else if (tag == FeatureTag) kind = 2;
            if (kind >= 0) {
                sawMainItem = true;
                if (state.reportId == 0) sawUnnumbered = true;
                uint64_t& total = bits[kind][state.reportId];
                // Report size and count are each at most 32 bits wide, so the product fits.
                total += state.reportSize * state.reportCount;
                if (total > MaxReportBits) return false;
            } else if (tag == CollectionTag) {
                sawMainItem = true;
                ++depth;
            } else if (tag == EndCollectionTag) {
                if (depth == 0) return false;
                --depth;
            }
            // Other main tags are reserved; like the kernel's parser, ignore them.
            break;
        }
        case GlobalItem:
            switch (tag) {
            case ReportSizeTag: state.reportSize = value; break;
            case ReportCountTag: state.reportCount = value; break;
            case ReportIdTag:
                if (value == 0 || value > 255) return false;
                state.reportId = value;
                lengths.numbered = true;
                break;
            case PushTag: stack.push_back(state); break;
            case PopTag:
                if (stack.empty()) return false;
                state = stack.back();
                stack.pop_back();
                break;
            default: break;  // usage page, logical and physical ranges, units: no effect on size
            }
            break;
        case LocalItem:
            break;
        case ReservedItem:
        default:
            return false;
        }
    }
    if (depth != 0 || !sawMainItem) return false;
    // Once any report is numbered every report carries an id byte; a report before the first
    // id would have no defined layout on the wire.
    if (lengths.numbered && sawUnnumbered) return false;

    lengths.input = ByteLength(bits[0]);
    lengths.output = ByteLength(bits[1]);
    lengths.feature = ByteLength(bits[2]);
    return true;
}

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry
