#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <memory>
#include <stdexcept>

#include <unicode/unistr.h>

#include "Commands.h"
#include "PosixCompat.h"
#include "ProgramPlaces.h"
#include "ReceiverSession.h"
#include "SendCommand.h"
#include "VirtualBusReceiver.h"

#ifndef QXLINK_SAMPLE_SOURCE
#define QXLINK_SAMPLE_SOURCE ""
#endif
#ifndef QXLINK_SAMPLE_INSTALLED
#define QXLINK_SAMPLE_INSTALLED ""
#endif

namespace qxlink {
namespace {

const boost::chrono::milliseconds kReadyTimeout(5000);

// The bundled sample: installed beside the program's prefix, or in the source tree.
std::string SampleFile() {
    std::string dir = ProgramDirectory();
    if (!dir.empty()) {
        std::string installed = dir + "/../" + QXLINK_SAMPLE_INSTALLED;
        if (::access(installed.c_str(), R_OK) == 0) return installed;
    }
    return QXLINK_SAMPLE_SOURCE;
}

// A temporary bus directory, removed with everything in it.
class TemporaryBus {
public:
    TemporaryBus() {
        std::string pattern = TemporaryDirectory() + "/qxlink-demo-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("A temporary directory for the virtual bus could not be created.");
        path_ = buffer.data();
    }
    ~TemporaryBus() { ::rmdir(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int RunDemo(std::ostream& out, std::ostream& err, bool progressBar) {
    // Declared first, so it is destroyed last, also when a later step throws.
    TemporaryBus bus;
    // The device library reads the variable once, when it first looks for receivers.
    ::setenv("QX_VIRTUAL_BUS", bus.Path().c_str(), 1);

    sim::Config config;
    config.identity.modelName = "QX 320 (simulated)";
    config.identity.serial = "QXDEMO001";
    // A firmware whose receivers keep 799 characters of comment: the long sample descriptions
    // show how the comment is cut.
    config.identity.firmwareVersion = "2.5.120000";
    std::unique_ptr<sim::VirtualBusReceiver> receiver(new sim::VirtualBusReceiver(bus.Path(), "demo", config));
    err << "qxlink: Plugged a simulated receiver into the virtual bus " << bus.Path() << ".\n";

    SendOptions send;
    send.files.push_back(SampleFile());
    send.progressBar = progressBar;
    int sendStatus = RunSend(send, out, err, DispatchOwnerThreadMessages);

    // The waypoints are read back even after a failed send; a failure from here on makes the
    // status 1, otherwise the send's own status stands.
    int status = sendStatus;
    {
        // Lives only in this block, so the session is gone before the receiver is unplugged below.
        ReceiverSession session;
        boost::shared_ptr<dmGantry::Device> device = session.FirstReady(kReadyTimeout);
        std::vector<OutputWaypoint> stored;
        std::string error;
        if (!device) {
            err << "qxlink: The simulated receiver did not identify itself within 5 seconds.\n";
            status = 1;
        } else if (!ReceiveAllWaypoints(session, device, stored, error)) {
            err << "qxlink: " << error << "\n";
            status = 1;
        } else {
            out << "\nThe receiver now holds " << stored.size() << " waypoints:\n\n";
            out << std::left << std::setw(34) << "Label" << std::setw(16) << "Symbol" << std::right
                << std::setw(8) << "Comment" << "\n";
            for (const OutputWaypoint& w : stored) {
                // Labels are ISO-8859-1 on the receiver; pad by characters, not UTF-8 bytes.
                icu::UnicodeString label = icu::UnicodeString::fromUTF8(w.name);
                // "Mühle" is 5 characters but 6 bytes in UTF-8: it gets 34 - 5 = 29 spaces, where
                // setw would count bytes and add 28. A label of 34 characters or more still gets
                // one space.
                std::string padding(label.length() < 34 ? 34 - label.length() : 1, ' ');
                out << w.name << padding << std::left << std::setw(16) << w.symbol << std::right << std::setw(8)
                    << icu::UnicodeString::fromUTF8(w.comment).length() << "\n";
            }
        }
    }
    receiver.reset();
    err << "qxlink: Unplugged the simulated receiver.\n";
    return status;
}

}  // namespace qxlink
