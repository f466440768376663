// The qxlink commands that talk to receivers. Each returns the process's exit status; results
// go to `out`, messages to `err`.
#ifndef QX_TOOLS_QXLINK_COMMANDS_H
#define QX_TOOLS_QXLINK_COMMANDS_H

#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "GpxWriter.h"
#include "dmGantry/Device.h"

namespace qxlink {

class ReceiverSession;

int RunList(std::ostream& out, std::ostream& err);
// outputFile empty: standard output.
int RunReceive(const std::string& outputFile, std::ostream& out, std::ostream& err);
int RunDemo(std::ostream& out, std::ostream& err);

// Delivers what is queued for the calling thread's windows (device changes) without waiting.
void DispatchOwnerThreadMessages();

// RequestAllWaypoints and collect what arrives until Transfer Complete; false with a sentence in
// `error` on a Transfer Error or when nothing arrives for 20 seconds.
bool ReceiveAllWaypoints(ReceiverSession& session, const boost::shared_ptr<dmGantry::Device>& device,
                         std::vector<OutputWaypoint>& waypoints, std::string& error);

}  // namespace qxlink

#endif
