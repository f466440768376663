/*
 * Copies write requests deeply: boost::shared_array alone would share the bytes by reference
 * count, whereas here each copy gets packet buffers of its own, so it does not change when the
 * source's buffers are reused.
 */
#include "AsyncIo.h"

#include <cstring>

namespace dmGantry {

namespace {

std::vector<boost::shared_array<char> > CopyPackets(const WriteRequest& request) {
    std::vector<boost::shared_array<char> > copies;
    copies.reserve(request.packets.size());
    for (const boost::shared_array<char>& packet : request.packets) {
        // packetSize applies to each packet, so every source array must hold at least that many
        // bytes.
        boost::shared_array<char> copy(new char[request.packetSize]);
        if (request.packetSize) std::memcpy(copy.get(), packet.get(), request.packetSize);
        copies.push_back(copy);
    }
    return copies;
}

}  // namespace

WriteRequest::WriteRequest(const WriteRequest& other)
    : packets(CopyPackets(other)), packetSize(other.packetSize), messageId(other.messageId),
      subId(other.subId), attempts(other.attempts), maxAttempts(other.maxAttempts),
      tag(other.tag) {}

WriteRequest& WriteRequest::operator=(const WriteRequest& other) {
    if (this != &other) {
        // Copied first: if an allocation throws, this request is still unchanged.
        packets = CopyPackets(other);
        packetSize = other.packetSize;
        messageId = other.messageId;
        subId = other.subId;
        attempts = other.attempts;
        maxAttempts = other.maxAttempts;
        tag = other.tag;
    }
    return *this;
}

}  // namespace dmGantry
