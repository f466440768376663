// Which page has the receiver, as the pages and GET /status see it: the real qxlinkd
// (ServiceProcess.h) with simulated receivers plugged into and out of its virtual bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "VirtualBusReceiver.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using bridgetest::Page;

// These are compared character for character: the first with an entry from the page's error list,
// the second with the message of an add's "finished" event.
const char kNoDeviceFound[] = "No device found. Click the Help button to view troubleshooting tips.";
const char kNotConnected[] =
    "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting tips.";

class ReceiverHandover : public bridgetest::ServiceTest {
protected:
    ReceiverHandover() : ServiceTest(120) {}  // pages here sit unread while others work

    Page OpenPage() { return bridgetest::OpenPage(io_, *service_); }

    // Makes one call and reads up to its answer; an add answers with its "finished" event.
    json Call(Page& page, const std::string& method, const json& params = json::array()) {
        // The counter is shared by all pages of a test, so no two calls have the same id, even on
        // different connections.
        const int id = ++lastId_;
        page.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
        json finished;
        // A "finished" event is only remembered here; the loop ends at the message that carries a
        // result or an error, and then returns the event in its place. An event sent after that
        // message would be missed and stay unread on the page.
        for (;;) {
            beast::flat_buffer buffer;
            page.read(buffer);
            json message = json::parse(beast::buffers_to_string(buffer.data()));
            // Skips messages about other calls. One without an id is skipped too, since the lookup
            // then gives null, which equals no number.
            if (message["id"] != id) continue;
            if (message.value("state", "") == "finished") finished = message;
            if (message.contains("result") || message.contains("error"))
                return finished.is_null() ? message : finished;
        }
    }

    json AddWaypoint(Page& page, const std::string& label) {
        return Call(page, "AddWaypoint", json::array({47.25, 8.5, label, "", 0}));
    }

    // Asks for the count once and then fetches that many sentences, so a count of 0 makes no
    // further call and gives an empty list.
    std::vector<std::string> Errors(Page& page) {
        std::vector<std::string> errors;
        for (int count = Call(page, "GetErrorCount")["result"].get<int>(); count > 0; --count)
            errors.push_back(Call(page, "GetNextError")["result"].get<std::string>());
        return errors;
    }

    // Uses a new plain HTTP connection for each request, apart from the pages' sockets, so asking
    // does not disturb messages waiting on them. It sends the same Host and Origin as a page.
    json Status() {
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), service_->Port()));
        http::request<http::empty_body> request(http::verb::get, "/status", 11);
        request.set(http::field::host, service_->Host());
        request.set(http::field::origin, bridgetest::kApproved);
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return json::parse(response.body());
    }

    // Builds the expected value from the three fields that ReceiverInStatus picks out, so anything
    // else in the status cannot make a comparison fail.
    static json Receiver(bool present, bool inUse, const std::string& model) {
        return json{{"receiverPresent", present}, {"receiverInUse", inUse}, {"model", model}};
    }
    json ReceiverInStatus() {
        json status = Status();
        return Receiver(status["receiverPresent"], status["receiverInUse"], status["model"]);
    }

    // Asks /status every 50 ms until it reports `wanted`, for at most ten seconds; the last answer.
    json StatusBecomes(const json& wanted) {
        // The steady clock keeps the limit right if the system time is changed. The first request
        // comes before the loop, so a status that already matches costs no wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        json seen = ReceiverInStatus();
        while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = ReceiverInStatus();
        }
        return seen;
    }

    // Puts a simulated receiver on this service's bus. The tests give each one its own model, by
    // which GetDeviceModel and the status tell them apart.
    std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name, const std::string& model) {
        sim::Config config;
        config.identity.modelName = model;
        return std::unique_ptr<sim::VirtualBusReceiver>(new sim::VirtualBusReceiver(service_->Bus(), name, config));
    }

    // Reads the simulated firmware directly and not through the service, so it shows what really
    // reached the receiver.
    static std::vector<std::string> StoredLabels(sim::VirtualBusReceiver& receiver) {
        std::vector<std::string> labels;
        for (const sim::StoredWaypoint& waypoint : receiver.GetFirmware().Waypoints()) labels.push_back(waypoint.label);
        return labels;
    }

    int lastId_ = 0;
};

// The receiver is plugged in only after the first page's attach has failed. The second page can
// attach while the first is still connected, so a failed attach must leave no claim behind.
TEST_F(ReceiverHandover, APageWhoseAttachFoundNoReceiverKeepsNoOtherPageOut) {
    Page first = OpenPage();
    Call(first, "AttachDevice");  // an empty bus: searched for five seconds
    EXPECT_EQ(Errors(first), std::vector<std::string>{kNoDeviceFound});
    EXPECT_EQ(ReceiverInStatus(), Receiver(false, false, ""));

    std::unique_ptr<sim::VirtualBusReceiver> receiver = Plug("later", "QX 420");
    Page second = OpenPage();
    Call(second, "AttachDevice");
    EXPECT_EQ(Errors(second), std::vector<std::string>{});
    EXPECT_EQ(Call(second, "GetDeviceModel")["result"], "QX 420");
    EXPECT_EQ(ReceiverInStatus(), Receiver(true, true, "QX 420"));

    // The first page is as one that never attached: nothing of it opened the receiver that came.
    EXPECT_EQ(Call(first, "GetDeviceModel")["result"], "");
    json refused = AddWaypoint(first, "FIRST");
    EXPECT_EQ(refused["succeeded"], false);
    EXPECT_EQ(refused["message"], kNotConnected);
    EXPECT_EQ(AddWaypoint(second, "SECOND")["succeeded"], true);
    // With "SECOND" as the one label stored, the refused add of the first page left nothing in the
    // receiver.
    EXPECT_EQ(StoredLabels(*receiver), std::vector<std::string>{"SECOND"});
}

// The first page stays connected to the end, so it is the unplugging, and not a closed page, that
// lets the other page attach.
TEST_F(ReceiverHandover, UnpluggingTheAttachedReceiverIsSeenByStatusAndFreesItForTheNextPage) {
    std::unique_ptr<sim::VirtualBusReceiver> receiver = Plug("first", "QX 320");
    Page page = OpenPage();
    Call(page, "AttachDevice");
    EXPECT_EQ(Errors(page), std::vector<std::string>{});
    EXPECT_EQ(ReceiverInStatus(), Receiver(true, true, "QX 320"));

    receiver->Unplug();
    // Polls because the service notices the unplugging in its own time. The page makes no call
    // meanwhile, so the status has to change without one.
    EXPECT_EQ(StatusBecomes(Receiver(false, false, "")), Receiver(false, false, ""));
    // Between calls the page is told nothing; its next add finds it not connected.
    EXPECT_EQ(Errors(page), std::vector<std::string>{});
    EXPECT_EQ(Call(page, "GetDeviceModel")["result"], "");
    json refused = AddWaypoint(page, "FIRST");
    EXPECT_EQ(refused["succeeded"], false);
    EXPECT_EQ(refused["message"], kNotConnected);

    // Another name and model than before, so a status left over from the first receiver would not
    // match.
    std::unique_ptr<sim::VirtualBusReceiver> replugged = Plug("second", "QX 420");
    Page other = OpenPage();
    Call(other, "AttachDevice");
    EXPECT_EQ(Errors(other), std::vector<std::string>{});
    EXPECT_EQ(ReceiverInStatus(), Receiver(true, true, "QX 420"));
    EXPECT_EQ(AddWaypoint(other, "OTHER")["succeeded"], true);
    EXPECT_EQ(StoredLabels(*replugged), std::vector<std::string>{"OTHER"});
}

// A receiver whose program is killed fails without being unplugged (its socket stays): it is let
// go as an unplugged one is, not kept "present" and "in use" until its page closes.
TEST_F(ReceiverHandover, AReceiverThatFailsIsLetGoAsAnUnpluggedOneIs) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);  // kept open: the receiver stays plugged until killed
    const char* argv[] = {TEST_RECEIVER_PATH, "receive", "--bus", service_->Bus().c_str(), "--name", "killed", nullptr};
    std::string line;
    const pid_t pid = bridgetest::SpawnReadingFirstLine(argv, environ, in[0], line);
    ::close(in[0]);
    ASSERT_EQ(line.rfind("plugged", 0), 0u) << line;

    Page page = OpenPage();
    Call(page, "AttachDevice");
    EXPECT_EQ(Errors(page), std::vector<std::string>{});
    EXPECT_EQ(ReceiverInStatus(), Receiver(true, true, "QX 320"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
    EXPECT_EQ(StatusBecomes(Receiver(false, false, "")), Receiver(false, false, ""));

    Page other = OpenPage();
    Call(other, "AttachDevice");
    EXPECT_EQ(Errors(other), std::vector<std::string>{kNoDeviceFound});  // searched, not "in use"
}

// A page that reconnects while its closed predecessor's add is still being stored waits for that
// add and gets the receiver, rather than hearing that another page uses it.
TEST_F(ReceiverHandover, APageReconnectingDuringItsOldSessionsAddGetsTheReceiverOnceTheAddIsStored) {
    sim::Config config;
    config.identity.modelName = "QX 320";
    config.faults.holdVerdict = 1;  // the first add is stored three seconds late
    config.faults.heldVerdictDelay = boost::chrono::milliseconds(3000);
    sim::VirtualBusReceiver receiver(service_->Bus(), "slow", config);
    {
        Page closing = OpenPage();
        Call(closing, "AttachDevice");
        closing.write(asio::buffer(json{{"id", 1}, {"method", "AddWaypoint"}, {"params", {47.25, 8.5, "OLD", "", 0}}}.dump()));
        beast::flat_buffer started;
        closing.read(started);  // the add has begun
        closing.close(websocket::close_code::going_away);
    }
    Page page = OpenPage();
    Call(page, "AttachDevice");
    EXPECT_EQ(Errors(page), std::vector<std::string>{});
    EXPECT_EQ(StoredLabels(receiver), std::vector<std::string>{"OLD"});
    EXPECT_EQ(AddWaypoint(page, "NEW")["succeeded"], true);
    EXPECT_EQ(StoredLabels(receiver), (std::vector<std::string>{"OLD", "NEW"}));
}

}  // namespace
