// The USB vendor and product id under which QX receivers enumerate. Fixed at build time (the
// build passes QX_RECEIVER_VENDOR_ID and QX_RECEIVER_PRODUCT_ID); discovery accepts exactly
// this pair and the simulated receiver announces it.
#ifndef QX_DEVICE_RECEIVER_IDS_H
#define QX_DEVICE_RECEIVER_IDS_H

#include <cstdint>

namespace dmGantry {

constexpr int32_t ReceiverVendorId = QX_RECEIVER_VENDOR_ID;
constexpr int32_t ReceiverProductId = QX_RECEIVER_PRODUCT_ID;

static_assert(ReceiverVendorId >= 0 && ReceiverVendorId <= 0xFFFF, "USB ids are 16-bit");
static_assert(ReceiverProductId >= 0 && ReceiverProductId <= 0xFFFF, "USB ids are 16-bit");

}  // namespace dmGantry

#endif
