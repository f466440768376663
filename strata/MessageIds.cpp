/*
 * Answers whether a message id may be received or sent, by linear search through two fixed tables.
 * A receivable id is stored with its diagnostic name, so the name lookup doubles as the membership
 * test; sendable ids have no names. An id can stand in both tables, as 0xA001 does, or in one, as
 * 0xB013 does.
 */
#include "MessageIds.h"

#include <algorithm>
#include <iterator>

namespace dmGantry {
namespace strata {

namespace {

struct NamedId {
    uint16_t id;
    const char* name;
};

const NamedId kReceivable[] = {
    {0xA001, "Output Version"},
    {0xA010, "Navigation"},
    {0xA020, "Satellite Info"},
    {0xAA00, "Transfer Ack"},
    {0xAA03, "Transfer Error"},
    {0xAA04, "Transfer Complete"},
    {0xB001, "Output Device Capabilities"},
    {0xB002, "Output Base File"},
    {0xB003, "Output Dirty"},
    {0xB010, "Output Total Number of Waypoints"},
    {0xB013, "Output Waypoint"},
    {0xB015, "Output Comment"},
    {0xB030, "Output Total Number of Tracks"},
    {0xB032, "Output Track Header (Name)"},
    {0xB033, "Output Track Point"},
    {0xB050, "Output Total Number of Routes"},
    {0xB052, "Output Route Header (Name)"},
    {0xB053, "Output Route Point"},
    {0xB054, "Output Route Shape"},
    {0xC002, "Output Supported Map Versions"},
    {0xC020, "Output Total Number of Map Packages"},
    {0xC022, "Output Map Package Header"},
    {0xC023, "Output Map Data Header"},
    {0xC024, "Output Map Data"},
    {0xD022, "Output File Header"},
    {0xD023, "Output File Data"},
};

// The seven the library sends, then the ones the encoder accepts without any operation using them.
const uint16_t kSendable[] = {
    0xA001, 0xAA00, 0xB005, 0xB012, 0xB014, 0xB016, 0xD021,
    0xAA02, 0xAA05, 0xB001, 0xB002, 0xB003, 0xB004, 0xB006, 0xB010, 0xB030, 0xB031,
    0xB035, 0xB036, 0xB050, 0xB051, 0xB055, 0xB056, 0xB057, 0xC002, 0xC020, 0xC021,
    0xC026, 0xC027, 0xC028, 0xD025, 0xD026,
};

// The counts are pinned so that adding or dropping a table entry fails the build until the number
// here is changed too.
static_assert(std::size(kReceivable) == 26, "26 receivable ids");
static_assert(std::size(kSendable) == 32, "32 sendable ids");

}  // namespace

// Returns a pointer to a string literal, so the caller must not free it and it stays valid for the
// whole run.
const char* ReceivableName(uint16_t id) {
    for (const NamedId& entry : kReceivable)
        if (entry.id == id) return entry.name;
    return nullptr;
}

bool IsReceivable(uint16_t id) { return ReceivableName(id) != nullptr; }

bool IsSendable(uint16_t id) {
    return std::find(std::begin(kSendable), std::end(kSendable), id) != std::end(kSendable);
}

}  // namespace strata
}  // namespace dmGantry
