// A service full of pages, or of pages going: one slow page or a crowd of idle ones must keep no
// other page out. Against the real qxlinkd (ServiceProcess.h), eight connections at most, so
// two per site.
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
using bridgetest::Eventually;
using bridgetest::Page;

class CrowdedService : public bridgetest::ServiceTest {
protected:
    CrowdedService() : ServiceTest(60) {}  // pages here sit unread while others work

    // Throws beast::system_error (upgrade_declined) when the service refuses it.
    std::unique_ptr<Page> Open(const std::string& origin = bridgetest::kApproved) {
        return std::unique_ptr<Page>(new Page(bridgetest::OpenPage(io_, *service_, origin)));
    }

    json Call(Page& page, const std::string& method) {
        const int id = ++lastId_;
        page.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", json::array()}}.dump()));
        for (;;) {
            beast::flat_buffer buffer;
            page.read(buffer);
            json message = json::parse(beast::buffers_to_string(buffer.data()));
            if (message["id"] == id && (message.contains("result") || message.contains("error"))) return message;
        }
    }

    bool ReceiverInUse() {
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), service_->Port()));
        http::request<http::empty_body> request(http::verb::get, "/status", 11);
        request.set(http::field::host, service_->Host());
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return json::parse(response.body())["receiverInUse"].get<bool>();
    }

    // Whether the service closed `page` as one making room, reading what it still sent.
    static bool ClosedToMakeRoom(Page& page) {
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            page.read(buffer, ec);
            if (ec) break;
        }
        return ec == websocket::error::closed && page.reason().code == websocket::close_code::try_again_later;
    }

    int lastId_ = 0;
};

// A page closed during its five-second search for a receiver ends while the pages after it come
// and go: they must not queue behind it until the service refuses everyone (at 32 ending).
TEST_F(CrowdedService, APageEndingSlowlyHoldsUpNoOtherPagesEnd) {
    const size_t threads = service_->Threads();
    {
        std::unique_ptr<Page> slow = Open();
        slow->write(asio::buffer(std::string(R"({"id":1,"method":"AttachDevice"})")));  // an empty bus
        ASSERT_TRUE(Eventually([&] { return ReceiverInUse(); }, std::chrono::seconds(5)));
    }
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<Page> page;
        try {
            page = Open();
        } catch (const beast::system_error& refused) {
            ADD_FAILURE() << "refused while an earlier page still searched: " << refused.what();
            break;
        }
        EXPECT_EQ(Call(*page, "GetErrorCount")["result"], 0);
        page->close(websocket::close_code::normal);
    }
    EXPECT_TRUE(Eventually([&] { return !ReceiverInUse() && service_->Threads() <= threads; }, std::chrono::seconds(15)))
        << service_->Threads() << " threads, " << threads << " before";
}

// Idle pages that answer every ping cannot fill the service: when it is full, the page that has
// gone longest without a call makes room, though never the one holding the receiver; and one
// site's pages take at most a quarter of the places.
TEST_F(CrowdedService, IdlePagesMakeRoomForNewOnesButNotTheOneWithTheReceiver) {
    const std::vector<std::string> sites = {"https://a.example", "https://b.example", "https://c.example",
                                            "https://d.example", "https://e.example"};
    service_->Approve(sites);
    sim::VirtualBusReceiver receiver(service_->Bus(), "crowded", sim::Config());
    std::vector<std::unique_ptr<Page> > pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(Open(sites[static_cast<size_t>(i / 2)]));
        if (i == 0) Call(*pages[0], "AttachDevice");  // the oldest call, yet it holds the receiver
    }
    for (size_t i = 2; i < pages.size(); ++i) Call(*pages[i], "GetErrorCount");

    std::unique_ptr<Page> newcomer = Open(sites[4]);  // the service is full
    EXPECT_TRUE(ClosedToMakeRoom(*pages[1]));
    EXPECT_EQ(Call(*pages[0], "GetDeviceModel")["result"], sim::Identity().modelName);

    std::unique_ptr<Page> third = Open(sites[1]);  // a third page of b.example: its idlest goes
    EXPECT_TRUE(ClosedToMakeRoom(*pages[2]));
    EXPECT_EQ(Call(*pages[3], "GetErrorCount")["result"], 0);
    EXPECT_EQ(Call(*third, "GetErrorCount")["result"], 0);
    EXPECT_EQ(Call(*newcomer, "GetErrorCount")["result"], 0);
}

}  // namespace
