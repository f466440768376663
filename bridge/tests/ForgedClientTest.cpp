// What a browser cannot send: forged Host and Origin headers, broken and oversized messages,
// silent and abandoned connections, floods. Against the real qxlinkd, started on a port of the
// system's choice with short time-outs (ServiceProcess.h).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

using bridgetest::Eventually;
using bridgetest::kApproved;
using bridgetest::MakeFolder;
using bridgetest::Service;

class ForgedClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new std::string(MakeFolder());
        service_ = new Service(*folder_);
        idleThreads_ = service_->Threads();  // the network loop and the reaper, and a sanitizer's own
    }
    static void TearDownTestSuite() {
        delete service_;
        std::string command = "rm -rf '" + *folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        delete folder_;
    }

    tcp::socket Connect() {
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), service_->Port()));
        return socket;
    }

    // The status and JSON body of the answer to an upgrade request: 101 when accepted.
    std::pair<int, json> Upgrade(const std::string& host, const std::vector<std::string>& origins,
                                 const std::string& secondHost = "", const std::string& target = "/") {
        tcp::socket socket = Connect();
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, host);
        if (!secondHost.empty()) request.insert(http::field::host, secondHost);
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        for (const std::string& origin : origins) request.insert(http::field::origin, origin);
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.skip(false);
        http::read_header(socket, buffer, parser);
        int status = static_cast<int>(parser.get().result_int());
        if (status != 101) http::read(socket, buffer, parser);
        return {status, json::parse(parser.get().body(), nullptr, false)};
    }

    websocket::stream<tcp::socket> OpenSession() { return bridgetest::OpenPage(io_, *service_); }

    // Takes the next message as the answer, so it suits calls with a single reply and a connection
    // with none outstanding. An answer that is not JSON throws and fails the test.
    static json Exchange(websocket::stream<tcp::socket>& ws, const std::string& text) {
        ws.write(asio::buffer(text));
        beast::flat_buffer buffer;
        ws.read(buffer);
        return json::parse(beast::buffers_to_string(buffer.data()));
    }

    asio::io_context io_;
    static std::string* folder_;
    static Service* service_;
    static size_t idleThreads_;
};

std::string* ForgedClient::folder_ = nullptr;
Service* ForgedClient::service_ = nullptr;
size_t ForgedClient::idleThreads_ = 0;

TEST_F(ForgedClient, RefusesForgedHostsAndOriginsBeforeTheUpgrade) {
    struct Case {
        const char* what;
        std::string host;
        std::vector<std::string> origins;
        int status;
        std::string reasonStart;
    };
    const std::string host = service_->Host();
    const Case cases[] = {
        {"approved origin", host, {kApproved}, 101, ""},
        {"approved origin, host named localhost", "localhost:" + std::to_string(service_->Port()), {kApproved}, 101, ""},
        {"rebinding host", "caches.example:" + std::to_string(service_->Port()), {kApproved}, 403,
         "The request was not addressed"},
        {"null origin", host, {"null"}, 403, "The request does not say which site"},
        {"no origin", host, {}, 403, "The request does not say which site"},
        {"approved origin on another port", host, {"https://caches.example:9443"}, 403,
         "This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:" +
             std::to_string(service_->Port()) +
             "/ in this browser and choose Allow beside it under Sites, or run: qxlink sites allow https://caches.example:9443"},
        {"two origins", host, {kApproved, "https://evil.example"}, 403, "The request does not say which site"},
    };
    for (const Case& c : cases) {
        std::pair<int, json> answer = Upgrade(c.host, c.origins);
        EXPECT_EQ(answer.first, c.status) << c.what;
        if (c.status == 403) {
            ASSERT_TRUE(answer.second.is_object()) << c.what;
            EXPECT_EQ(answer.second["error"].get<std::string>().rfind(c.reasonStart, 0), 0u)
                << c.what << ": " << answer.second.dump();
        }
    }
    // A rebinding Host behind a good one: the request names no single host.
    std::pair<int, json> twoHosts = Upgrade(host, {kApproved}, "caches.example:" + std::to_string(service_->Port()));
    EXPECT_EQ(twoHosts.first, 403);
    // An absolute-form target names a host of its own, which would take the checked one's place.
    for (const std::string& target : {"http://" + host + "/", std::string("http://caches.example/")})
        EXPECT_EQ(Upgrade(host, {kApproved}, "", target).first, 400) << target;
}

TEST_F(ForgedClient, StatusChecksTheHostAndTellsAnyOriginWhetherItIsApproved) {
    auto status = [this](const std::string& host, const std::string& origin, const char* target = "/status") {
        tcp::socket socket = Connect();
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, host);
        if (!origin.empty()) request.set(http::field::origin, origin);
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    };
    auto approved = status(service_->Host(), kApproved);
    EXPECT_EQ(approved.result_int(), 200u);
    EXPECT_EQ(approved[http::field::access_control_allow_origin], kApproved);
    json approvedBody = json::parse(approved.body());
    EXPECT_EQ(approvedBody["approved"], true);
    EXPECT_TRUE(approvedBody.contains("receiverPresent") && approvedBody.contains("model")) << approved.body();

    auto other = status(service_->Host(), "https://other.example");
    EXPECT_EQ(other[http::field::access_control_allow_origin], "https://other.example");
    json body = json::parse(other.body());
    EXPECT_EQ(body["approved"], false);
    EXPECT_EQ(body["origin"], "https://other.example");
    // Any page may learn whether the receiver is in use, but not which one it is.
    EXPECT_EQ(body["receiverInUse"], false);
    EXPECT_FALSE(body.contains("receiverPresent") || body.contains("model")) << other.body();

    EXPECT_EQ(status("rebound.example:" + std::to_string(service_->Port()), kApproved).result_int(), 403u);

    // The image beside it, which an <img> asks for with no Origin, under the same Host check.
    auto image = status(service_->Host(), "", "/status.gif?1");
    EXPECT_EQ(image.result_int(), 200u);
    EXPECT_EQ(image[http::field::content_type], "image/gif");
    EXPECT_EQ(image.body().substr(0, 6), "GIF89a");
    EXPECT_EQ(status("rebound.example:" + std::to_string(service_->Port()), "", "/status.gif").result_int(), 403u);
}

// A client frame of less than 126 bytes, masked as a browser's are.
std::string MaskedTextFrame(const std::string& payload) {
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

std::string UpgradeRequest(const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + kApproved + "\r\n\r\n";
}

// What arrives on `socket` within `milliseconds`, until `enough` holds of it.
std::string ReadUntil(tcp::socket& socket, const std::function<bool(const std::string&)>& enough, int milliseconds) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!enough(received)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{socket.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
        char chunk[4096];
        ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
    }
    return received;
}

// A page's first call may travel in the same packet as its upgrade request.
TEST_F(ForgedClient, AnswersACallSentTogetherWithTheUpgradeRequest) {
    tcp::socket socket = Connect();
    const std::string sent = UpgradeRequest(service_->Host()) + MaskedTextFrame(R"({"id":7,"method":"GetPluginVersion"})");
    asio::write(socket, asio::buffer(sent));
    std::string received = ReadUntil(socket, [](const std::string& r) { return r.find("Build") != std::string::npos; }, 5000);
    EXPECT_EQ(received.rfind("HTTP/1.1 101", 0), 0u) << received;
    EXPECT_NE(received.find(R"("id":7)"), std::string::npos) << received;
}

// The service drains what a client sends after its answer for one second in all, however slowly
// it trickles in, then closes: a byte every 200 ms must not hold the connection open.
TEST_F(ForgedClient, ClosesAfterItsAnswerHoweverSlowlyThePeerGoesOnSending) {
    tcp::socket socket = Connect();
    asio::write(socket, asio::buffer("GET /status HTTP/1.1\r\nHost: " + service_->Host() + "\r\n\r\n"));
    std::string answer = ReadUntil(socket, [](const std::string& r) { return r.find("}\n") != std::string::npos; }, 5000);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {  // six seconds
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        closed = ::send(socket.native_handle(), "x", 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(closed) << "the connection was still open 6 s after its answer";
}

// A page that sends calls and never reads the answers is read no further once about a mebibyte
// of answers waits for it, instead of the service holding them all.
TEST_F(ForgedClient, StopsReadingAPageThatReadsNoneOfItsAnswers) {
    // A service of its own, with AddressSanitizer's quarantine off: the quarantine keeps every
    // answer already sent and freed resident, so the memory would count what passed through the
    // service, not what it holds. A build without the sanitizer ignores the setting.
    const std::string folder = MakeFolder();
    std::unique_ptr<Service> service(new Service(folder, 2, {"ASAN_OPTIONS=quarantine_size_mb=0"}));
    websocket::stream<tcp::socket> ws = bridgetest::OpenPage(io_, *service);
    const int fd = ws.next_layer().native_handle();
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += MaskedTextFrame(R"({"id":1,"method":"GetPluginVersion"})");
    const size_t before = service->ResidentKiB();
    const size_t limit = 24u << 20;  // 600,000 calls: hundreds of megabytes of answers held
    size_t sent = 0;
    while (sent < limit) {
        ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < batch.size()) {  // the rest of a frame must follow whole
                beast::error_code ec;  // or the service has closed the page meanwhile
                asio::write(ws.next_layer(), asio::buffer(batch.data() + n, batch.size() - static_cast<size_t>(n)), ec);
                if (ec) break;
                sent += batch.size() - static_cast<size_t>(n);
            }
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 1000) != 1) break;  // the service has stopped reading
    }
    const size_t grown = service->ResidentKiB() - std::min(before, service->ResidentKiB());
    EXPECT_LT(sent, limit) << "the service read every call";
    EXPECT_LT(grown, 32u * 1024) << "KiB more held for a page that reads nothing";
    websocket::stream<tcp::socket> other = bridgetest::OpenPage(io_, *service);
    EXPECT_EQ(Exchange(other, R"({"id":1,"method":"GetErrorCount"})")["result"], 0);
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    other.next_layer().close(ignored);
    service.reset();
    EXPECT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
}

// The exchanges share one connection, so each answer also shows that the refusal before it did not
// end the session.
TEST_F(ForgedClient, AnswersBadMessagesAndTheSessionCarriesOn) {
    websocket::stream<tcp::socket> ws = OpenSession();
    EXPECT_EQ(Exchange(ws, "{\"id\":1,")["error"], "The message is not valid JSON.");
    EXPECT_EQ(Exchange(ws, R"({"id":2,"method":"Format"})")["error"], "There is no method called \"Format\".");
    json wrongType = Exchange(ws, R"({"id":3,"method":"AddWaypoint","params":["north",2,"a","b",0]})");
    EXPECT_EQ(wrongType["id"], 3);
    EXPECT_EQ(wrongType["error"], "The latitude must be a number.");
    ws.binary(true);
    EXPECT_EQ(Exchange(ws, "\x01\x02")["error"], "Messages must be JSON texts, not binary data.");
    ws.text(true);
    json version = Exchange(ws, R"({"id":4,"method":"GetPluginVersion"})");
    EXPECT_EQ(version["id"], 4);
    EXPECT_EQ(version["result"], "1.0, qxlinkd, Build 135821");
    // Nothing was queued by the refused calls: they never reached the receiver's library.
    EXPECT_EQ(Exchange(ws, R"({"id":5,"method":"GetErrorCount"})")["result"], 0);
}

// Ids 0 to 1100 go out and 1000 calls may wait. With the attach already running, ids 1 to 1000
// fill the queue and 100 are refused; with it still queued, ids 1 to 999 fit beside it and 101 are
// refused.
TEST_F(ForgedClient, BoundsTheCallsWaitingBehindASlowOne) {
    websocket::stream<tcp::socket> ws = OpenSession();
    // With no receiver on the bus, AttachDevice looks for one for five seconds.
    ws.write(asio::buffer(std::string(R"({"id":0,"method":"AttachDevice"})")));
    const int extra = 100;
    // Everything is sent before a reply is read, so the calls pile up while the attach runs;
    // sending must finish within its five seconds.
    for (int id = 1; id <= 1000 + extra; ++id)
        ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"method":"GetErrorCount"})"));
    int refused = 0, answered = 0, lastAnswered = -1;
    // 1001 + 100 is one reply for each call sent, the attach included. Refusals need not wait for
    // the worker, so they can arrive ahead of the answers.
    while (answered + refused < 1001 + extra) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        json reply = json::parse(beast::buffers_to_string(buffer.data()));
        if (reply.contains("error")) {
            EXPECT_EQ(reply["error"], "This page has sent too many calls at once. Wait for their answers before sending more.");
            EXPECT_GE(reply["id"].get<int>(), 1000);
            ++refused;
        } else {
            EXPECT_GT(reply["id"].get<int>(), lastAnswered);  // in the order they were sent
            lastAnswered = reply["id"].get<int>();
            ++answered;
        }
    }
    // The worker has normally taken AttachDevice off the queue before the rest arrive; if not,
    // it still waits there and takes one place.
    EXPECT_TRUE(refused == extra || refused == extra + 1) << refused;
    // Gives 1000 for 100 refusals and 999 for 101: the refused calls are the last ones sent, with
    // no gap among the answered.
    EXPECT_EQ(lastAnswered, 1000 + extra - refused);
}

TEST_F(ForgedClient, ClosesAMessageOverOneMebibyteAsTooBigAndServesOthers) {
    websocket::stream<tcp::socket> ws = OpenSession();
    // The padding alone is the limit of 1,048,576 bytes; the JSON around it adds 45, for
    // 1,048,621.
    std::string huge = R"({"id":1,"method":"GetPluginVersion","pad":")" + std::string(1024 * 1024, 'x') + "\"}";
    beast::error_code ec;
    // The service may close before it has taken the whole message, so a write error is tolerated;
    // the read below overwrites ec and decides.
    ws.write(asio::buffer(huge), ec);
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    // This error means that a close frame arrived, so reason() holds the code the service sent; a
    // dropped socket would give another error.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);

    websocket::stream<tcp::socket> other = OpenSession();
    EXPECT_EQ(Exchange(other, R"({"id":1,"method":"GetErrorCount"})")["result"], 0);
}

TEST_F(ForgedClient, EndsConnectionsThatNeverSpeakOrStopAnswering) {
    // Connected but silent: closed once the request time-out (2 s here) has passed.
    tcp::socket silent = Connect();
    pollfd readable{silent.native_handle(), POLLIN, 0};
    // Six seconds leave room beyond the time-out, and a failed wait stops the test before a read
    // that could block. An end of stream counts as readable.
    ASSERT_EQ(::poll(&readable, 1, 6000), 1);
    char byte;
    beast::error_code ec;
    EXPECT_EQ(silent.read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);

    // A WebSocket peer that stops reading never answers the service's pings: closed after the
    // idle time-out.
    websocket::stream<tcp::socket> halfOpen = OpenSession();
    // Beast answers pings only while a read is in progress, so sleeping makes this client look
    // dead to the service.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    beast::flat_buffer buffer;
    halfOpen.read(buffer, ec);
    EXPECT_TRUE(ec) << "the abandoned connection was still open";
}

// Connections that have not sent their request yet cannot be closed to make room for another.
TEST_F(ForgedClient, RefusesConnectionsOverItsLimitWithAReason) {
    std::vector<tcp::socket> open;
    for (int i = 0; i < 8; ++i) open.push_back(Connect());  // the service accepts in order
    tcp::socket extra = Connect();
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(extra, buffer, response);
    EXPECT_EQ(response.result_int(), 503u);
    EXPECT_NE(json::parse(response.body())["error"].get<std::string>().find("too many connections"), std::string::npos);
    // The refusal just answered holds no place: closing it must not let the next one in while
    // the eight still hold theirs.
    tcp::socket next = Connect();
    asio::write(next, asio::buffer("GET /status HTTP/1.1\r\nHost: " + service_->Host() + "\r\n\r\n"));
    beast::flat_buffer nextBuffer;
    http::response<http::string_body> nextResponse;
    http::read(next, nextBuffer, nextResponse);
    EXPECT_EQ(nextResponse.result_int(), 503u) << nextResponse.body();
}

TEST_F(ForgedClient, AThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
    {
        // A first session lets whatever the service sets up once exist before the counts are
        // taken, so it is not mistaken for a leak.
        websocket::stream<tcp::socket> warmUp = OpenSession();
        Exchange(warmUp, R"({"id":1,"method":"GetErrorCount"})");
        warmUp.close(websocket::close_code::normal);
    }
    // A session's thread ends on the reaper some time after the close, so the baseline waits for
    // it; otherwise it could be one too high and hide a leak.
    ASSERT_TRUE(Eventually([] { return service_->Threads() <= idleThreads_; }, std::chrono::seconds(10)));
    const size_t descriptors = service_->Descriptors();
    const size_t threads = service_->Threads();
    for (int i = 0; i < 1000; ++i) {
        // The service refuses a connection while too many earlier ones are still ending (a
        // loaded machine ends them late); that refusal is the flood bound working, so wait for
        // room rather than fail. What is measured is what is left behind at the end.
        std::unique_ptr<websocket::stream<tcp::socket>> opened;
        ASSERT_TRUE(Eventually(
            [&] {
                try {
                    opened = std::make_unique<websocket::stream<tcp::socket>>(OpenSession());
                    return true;
                } catch (const beast::system_error& refused) {
                    // Anything but a declined upgrade is a real failure and is passed on instead
                    // of being retried for ten seconds.
                    if (refused.code() != websocket::error::upgrade_declined) throw;
                    return false;
                }
            },
            std::chrono::seconds(10)))
            << "connection " << i << " was refused for 10 s";
        websocket::stream<tcp::socket>& ws = *opened;
        // Every tenth session makes a call, 100 in all. Their numbers are even, so they also close
        // properly, while the 500 odd ones drop the socket without a call.
        if (i % 10 == 0) {
            json reply = Exchange(ws, R"({"id":1,"method":"GetDeviceModel"})");
            ASSERT_EQ(reply["result"], "") << i;
        }
        if (i % 2 == 0) ws.close(websocket::close_code::normal);  // the others just drop the socket
    }
    EXPECT_TRUE(Eventually([&] { return service_->Descriptors() <= descriptors && service_->Threads() <= threads; },
                           std::chrono::seconds(20)))
        << service_->Descriptors() << " descriptors (" << descriptors << " before), " << service_->Threads()
        << " threads (" << threads << " before)";
}

}  // namespace
