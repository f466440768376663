// What the parser tells the receiver object that owns it. Called on the receiver's
// read-dispatch thread (OnCommunicationFailure also on the write worker). The defaults do
// nothing and create no waypoint.
#ifndef QX_STRATA_PROTOCOL_LISTENER_H
#define QX_STRATA_PROTOCOL_LISTENER_H

#include <boost/shared_ptr.hpp>

#include "dmGantry/Waypoint.h"

namespace dmGantry {

class ProtocolListener {
public:
    virtual ~ProtocolListener() = default;

    // The five identification texts of an Output Version, each zero-terminated.
    virtual void OnVersion(const char* /*manufacturer*/, const char* /*modelName*/,
                           const char* /*firmwareVersion*/, const char* /*fourthIdentification*/,
                           const char* /*serialNumber*/) {}
    // A new writable waypoint carrying this receiver's limits, or an empty pointer.
    virtual boost::shared_ptr<Waypoint> CreateWaypoint() { return boost::shared_ptr<Waypoint>(); }
    // The same for a waypoint the receiver sends: it holds whatever the receiver can store,
    // even where less can be sent to it. The default is CreateWaypoint's.
    virtual boost::shared_ptr<Waypoint> CreateReceivedWaypoint() { return CreateWaypoint(); }
    // Ten consecutive transport failures happened.
    virtual void OnCommunicationFailure() {}
};

}  // namespace dmGantry

#endif
