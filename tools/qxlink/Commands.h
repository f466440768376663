// The qxlink commands that talk to receivers. Each returns the process's exit status; results
// go to `out`, messages to `err`.
#ifndef QX_TOOLS_QXLINK_COMMANDS_H
#define QX_TOOLS_QXLINK_COMMANDS_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "GpxWriter.h"
#include "dmGantry/Device.h"

namespace qxlink {

class ReceiverSession;

int RunList(std::ostream& out, std::ostream& err);
// outputFile empty: standard output. `progressLine`: redraw one progress line on `err` (a
// terminal) instead of writing a line at every tenth of the download.
int RunReceive(const std::string& outputFile, std::ostream& out, std::ostream& err, bool progressLine = false);
// `progressBar`: standard output can show the send's progress line.
int RunDemo(std::ostream& out, std::ostream& err, bool progressBar = false);

// Delivers what is queued for the calling thread's windows (device changes) without waiting.
void DispatchOwnerThreadMessages();

// Called after each waypoint that arrives: how many so far, and how many the receiver said it
// would send (0 when it did not say).
using ReceiveProgress = std::function<void(std::size_t received, std::size_t total)>;

// RequestAllWaypoints and collect what arrives until Transfer Complete; false with a sentence in
// `error` on a Transfer Error, when the receiver fails or is unplugged, when nothing arrives for
// 20 seconds, on an interrupt, or when fewer waypoints arrived whole than the receiver announced
// (the sentence gives how many, which and why; `dropped`, when given, how many).
// `waypoints` holds what arrived either way.
bool ReceiveAllWaypoints(ReceiverSession& session, const boost::shared_ptr<dmGantry::Device>& device,
                         std::vector<OutputWaypoint>& waypoints, std::string& error,
                         const ReceiveProgress& progress = ReceiveProgress(), std::size_t* dropped = nullptr);

// The sentence for waypoints the receiver announced but that never arrived whole: their count
// of the announced total, why, and their numbers (the first ten, then how many more).
std::string DroppedSentence(const std::vector<uint32_t>& missing, std::size_t total);

}  // namespace qxlink

#endif
