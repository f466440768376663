// The command line of qx-receiver-sim: the simulated receiver's identity, storage and faults,
// and where it plugs in. Text typed for the receiver (labels, comments) is taken as UTF-8, or
// as code page 1252 where it is not UTF-8, and stored as the receiver's ISO-8859-1.
#ifndef QX_SIM_SIM_OPTIONS_H
#define QX_SIM_SIM_OPTIONS_H

#include <ostream>
#include <string>
#include <vector>

#include "Firmware.h"

namespace sim {

struct SimOptions {
    Config config;
    std::string bus;      // the virtual bus directory
    std::string name;     // the socket is <bus>/<name>.qxr
    std::string product;  // the HID product string; empty: the model name
    bool acceptBuffers = true;
    std::vector<StoredWaypoint> waypoints;  // stored before plugging in
};

enum class CommandLine { Run, Help, Refused };

// Fills `options` from the command line. Help is written to `out`; a refused option (Refused)
// gets its sentence on `err`.
CommandLine ParseCommandLine(int argc, char** argv, SimOptions& options, std::ostream& out,
                             std::ostream& err);

}  // namespace sim

#endif
