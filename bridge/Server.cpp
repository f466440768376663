#include "Server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "AppCalls.h"
#include "AppFiles.h"
#include "ApprovedSites.h"
#include "FreedMemory.h"
#include "Protocol.h"
#include "Session.h"
#include "ServerPlatform.h"
#include "SessionReaper.h"
#include "SitePolicy.h"

#ifndef QXLINKD_VERSION
#define QXLINKD_VERSION "unknown"
#endif

namespace qxbridge {

// QXLINKD_DEFAULT_PORT has no fallback here, unlike the version above.
const uint16_t kDefaultPort = QXLINKD_DEFAULT_PORT;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// The GPX reader's limit and room for the message around it.
const size_t kAppMessageBytes = 257u * 1024u * 1024u;

// Request headers such as Origin end up in these answers and need not be valid UTF-8; the default
// handler would throw on them.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// What may wait to be sent to one page: a page that sends calls without reading the answers is
// read no further until it has taken most of them, and closed when it takes none for the idle
// time-out, so that no page makes the service hold its replies without bound.
constexpr size_t kMaxQueuedReplyBytes = 1024 * 1024;
// What a peer may still send after its answer before the connection is closed anyway.
constexpr size_t kMaxDrainBytes = 64 * 1024;
const std::chrono::seconds kDrainTime(1);

const char kEvictedReason[] = "Closed to make room for another page: this one had made no call for the longest time.";

}  // namespace

class Connection;

struct Server::Impl {
    explicit Impl(const ServerOptions& options);

    void Accept(tcp::acceptor& acceptor);
    // Closes one connection to make room for a new one: one that has had its answer and is only
    // draining, else the idlest WebSocket (LongestIdle). False when none may be closed.
    bool MakeRoom();
    // Closes a refused connection that has had its answer and only drains; false when none does.
    bool CloseDrainingRefusal();
    // The connections that hold one of the service's places: all but the refused ones.
    size_t Admitted();
    // The WebSocket that has gone longest without a call among those that may be closed to make
    // room (of `origin` only, when given); null when there is none.
    std::shared_ptr<Connection> LongestIdle(const std::string* origin);
    size_t SessionsOf(const std::string& origin);
    void Opened(uint64_t id, const std::weak_ptr<Connection>& connection);
    void Closed(uint64_t id);
    void ArmIdleExit();
    void Shutdown();

    ServerOptions options;
    ApprovedSitesCache sites;  // network thread only
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor> > acceptors;
    asio::signal_set signals{io};
    asio::steady_timer idleTimer{io};
    std::map<uint64_t, std::weak_ptr<Connection> > connections;  // network thread only
    uint64_t nextId = 1;
    bool stopping = false;
    ReceiverLease lease;
    RefusedSites refused;
    const std::string appFolder = AppFolder();
    uint16_t port = 0;
    size_t maxSessionsPerOrigin;  // a quarter of the connections, at least one
    // Declared after io: the sessions it ends post their last replies into io, which must
    // outlive them (those handlers are then discarded unrun).
    SessionReaper reaper;
};

// One accepted socket: first an HTTP request, then, when it is an allowed upgrade, a WebSocket
// with its session. Lives in the handlers that hold it; everything runs on the network thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, uint64_t id, tcp::socket socket, bool overLimit)
        : server_(server), id_(id), stream_(std::move(socket)), overLimit_(overLimit) {}

    ~Connection() {
        if (session_) server_.reaper.Bury(std::move(session_));
        if (app_) server_.reaper.Bury(std::move(app_));
        server_.Closed(id_);
    }

    void Start() {
        if (overLimit_) {
            // Answered before the request is read, so the origin is not known yet; the sentence is
            // for any page to read, or its library could only guess why the request failed.
            static const std::string anyOrigin = "*";
            RespondJson(http::status::service_unavailable,
                        json{{"error", "The Vantrel GPS Link service has too many connections open. Please try again later."}},
                        &anyOrigin);
            return;
        }
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(4 * 1024);
        // When the time is up the stream closes its socket and the read ends with
        // beast::error::timeout, so a peer that connects and says nothing does not hold its place
        // for long.
        stream_.expires_after(server_.options.requestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnRequest(ec); });
    }

    void Close() {
        draining_ = false;  // counted no more as room to be made
        beast::error_code ignored;
        if (ws_) {
            beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws_).socket().close(ignored);
        } else {
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream_.socket().close(ignored);
        }
    }

    // From the session's replies, posted onto the network thread.
    void Send(std::string text) {
        if (!ws_ || closed_) return;
        queuedBytes_ += text.size();
        outgoing_.push_back(std::move(text));
        if (outgoing_.size() == 1) WriteNext();
    }

    // A session that no call keeps busy and that does not hold the receiver: the page has
    // nothing going on, so it may be closed when the service is full.
    bool Evictable() const {
        return session_ && !closed_ && !evicting_ && !session_->Busy() && !server_.lease.HeldBy(id_);
    }
    bool IsSessionOf(const std::string& origin) const { return session_ && !closed_ && !evicting_ && origin_ == origin; }
    std::chrono::steady_clock::time_point LastCall() const { return lastCall_; }
    // Answered, and reading what the peer still sends only so that its answer is not reset.
    bool Draining() const { return draining_; }
    // Turned away on arrival because the service was full: it holds none of the service's places.
    bool Refused() const { return overLimit_; }

    void Evict() {
        evicting_ = true;
        std::cerr << "qxlinkd: closed an idle page of " << origin_ << " to make room for another.\n";
        auto self = shared_from_this();
        ws_->async_close(websocket::close_reason(websocket::close_code::try_again_later, kEvictedReason),
                         [self](beast::error_code) { self->Close(); });
    }

private:
    // Inherited sockets may be on different ports, so the port the host is checked against is read
    // from this very connection; the server-wide one is only a fallback.
    uint16_t LocalPort() {
        beast::error_code ec;
        tcp::endpoint local = stream_.socket().local_endpoint(ec);
        return ec ? server_.port : local.port();
    }

    void OnRequest(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::bad_descriptor)
            return;  // the peer went away or never spoke: nothing to answer
        if (ec == http::error::header_limit) {
            RespondJson(http::status::request_header_fields_too_large,
                        json{{"error", "The request's headers are too large."}}, nullptr);
            return;
        }
        if (ec) {
            RespondJson(http::status::bad_request, json{{"error", "The request is not valid HTTP."}}, nullptr);
            return;
        }
        const auto& request = parser_->get();
        const std::string target(request.target());
        // An absolute-form target names its own host, which a server is to prefer to the Host
        // header that was checked; only a path is served.
        if (target.empty() || target[0] != '/') {
            RespondJson(http::status::bad_request,
                        json{{"error", "The request's target must be a path on this service, such as /status."}},
                        nullptr);
            return;
        }
        // Two Host headers could each be read by a different part: such a request names no host.
        const std::string host(request.count(http::field::host) == 1 ? request[http::field::host] : "");
        boost::optional<std::string> origin;
        size_t origins = request.count(http::field::origin);
        if (origins == 1) origin = std::string(request[http::field::origin]);
        const uint16_t port = LocalPort();

        if (target == "/status" || target.rfind("/status?", 0) == 0) {
            if (!IsLoopbackHost(host, port)) {
                RespondJson(http::status::forbidden,
                            json{{"error", DecideConnection(host, origin, port, SiteList()).reason}}, nullptr);
                return;
            }
            if (request.method() == http::verb::options) {
                RespondJson(http::status::no_content, json(), origin ? &*origin : nullptr);
                return;
            }
            SiteDecision decision = DecideConnection(host, origin, port, server_.sites.Load());
            // What the sessions last told the lease: never a look at the receiver itself, which
            // a page may be using.
            const ReceiverLease::State receiver = server_.lease.Snapshot();
            json status{{"service", "qxlinkd"},
                        {"version", QXLINKD_VERSION},
                        {"origin", origin ? json(*origin) : json(nullptr)},
                        {"approved", decision.Allowed()},
                        {"receiverInUse", receiver.held}};
            // Which receiver a page uses is for the sites the user approved, not for any page.
            if (decision.Allowed()) {
                status["receiverPresent"] = receiver.receiverAttached;
                status["model"] = receiver.model;
            } else {
                status["reason"] = decision.reason;
            }
            RespondJson(http::status::ok, status, origin ? &*origin : nullptr);
            return;
        }
        // An image beside /status: a page whose browser blocks its script's requests to loopback
        // (WebKit does for https pages, as mixed content) may still load images, and so can tell
        // a blocked service from one that is not running. It says no more than /status does.
        if (target == "/status.gif" || target.rfind("/status.gif?", 0) == 0) {
            if (IsLoopbackHost(host, port) && request.method() == http::verb::get) {
                RespondRunningImage();
            } else {
                RespondJson(http::status::forbidden,
                            json{{"error", DecideConnection(host, origin, port, SiteList()).reason}}, nullptr);
            }
            return;
        }
        const bool upgrade = websocket::is_upgrade(request);
        if (!upgrade && (request.method() == http::verb::get || request.method() == http::verb::head) &&
            IsLoopbackHost(host, port)) {
            AppFile file = LoadAppFile(server_.appFolder, target, port);
            if (file.found) {
                RespondFile(file, request.method() == http::verb::head);
                return;
            }
        }
        if (!upgrade) {
            RespondJson(http::status::not_found,
                        json{{"error", "There is nothing here: pages reach the receiver through the qxlink.js library."}},
                        nullptr);
            return;
        }
        // The service's own page: its calls are its own, not the page protocol of approved sites.
        if (origins == 1 && IsLoopbackHost(host, port) && IsAppOrigin(origin, port)) {
            appPort_ = port;
            Upgrade(parser_->release());
            return;
        }
        SiteDecision decision = DecideConnection(host, origins > 1 ? boost::none : origin, port,
                                                 server_.sites.Load());
        if (decision.refusal == Refusal::NotApproved) server_.refused.Record(*origin);
        if (!decision.Allowed()) {
            std::cerr << "qxlinkd: refused a connection from " << (origin ? *origin : std::string("no origin"))
                      << ": " << decision.reason << "\n";
            RespondJson(http::status::forbidden, json{{"error", decision.reason}}, nullptr);
            return;
        }
        // One site's pages may fill only part of the service; beyond that, the one of its pages
        // idle longest gives way, and when none can, the new one is refused.
        if (server_.SessionsOf(*origin) >= server_.maxSessionsPerOrigin) {
            std::shared_ptr<Connection> idle = server_.LongestIdle(&*origin);
            if (!idle) {
                RespondJson(http::status::service_unavailable,
                            json{{"error", "This site has too many pages connected to the Vantrel GPS Link service. "
                                           "Close one of them and try again."}},
                            nullptr);
                return;
            }
            idle->Evict();
        }
        origin_ = *origin;
        Upgrade(parser_->release());
    }

    void Upgrade(http::request<http::string_body> request) {
        stream_.expires_never();
        // A page may send its first frame in the same packet as the request; what the request's
        // parser read beyond the request is handed on with it, or that frame would be lost. The
        // request itself was parsed already and is handed on as text, which the handshake parses.
        std::ostringstream serialized;
        serialized << request;
        auto handshake = std::make_shared<std::string>(serialized.str() + beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        ws_.emplace(std::move(stream_));
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = server_.options.requestTimeout;
        timeouts.idle_timeout = server_.options.idleTimeout;
        timeouts.keep_alive_pings = true;
        ws_->set_option(timeouts);
        // The page's own connection carries the user's files, up to the GPX reader's limit.
        ws_->read_message_max(appPort_ ? kAppMessageBytes : server_.options.maxMessageBytes);
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "qxlinkd"); }));
        auto self = shared_from_this();
        ws_->async_accept(asio::buffer(*handshake), [self, handshake](beast::error_code ec) {
            if (ec) return;
            self->StartSession();
            self->ReadNext();
        });
    }

    void StartSession() {
        lastCall_ = std::chrono::steady_clock::now();
        std::weak_ptr<Connection> weak = shared_from_this();
        asio::io_context& io = server_.io;
        auto reply = [weak, &io](const std::string& text) {
            asio::post(io, [weak, text] {
                if (auto connection = weak.lock()) connection->Send(text);
            });
        };
        if (appPort_)
            app_.reset(new AppSession(id_, appPort_, server_.lease, server_.refused, server_.options.sitesPath, reply));
        else
            session_.reset(new Session(id_, server_.lease, reply, origin_));
    }

    void ReadNext() {
        auto self = shared_from_this();
        ws_->async_read(incoming_, [self](beast::error_code ec, size_t) { self->OnMessage(ec); });
    }

    void OnMessage(beast::error_code ec) {
        if (ec) {
            // Beast has already sent the close frame where one is due ("message too big" among
            // them); every other error is a peer that went away.
            closed_ = true;
            if (session_) server_.reaper.Bury(std::move(session_));
            if (app_) server_.reaper.Bury(std::move(app_));
            return;
        }
        lastCall_ = std::chrono::steady_clock::now();
        std::string text = beast::buffers_to_string(incoming_.data());
        incoming_.consume(incoming_.size());
        if (app_) {
            if (ws_->got_text())
                app_->SubmitText(text);
            else
                app_->SubmitFile(std::move(text));
        } else if (!ws_->got_text()) {
            Send(ErrorReply("null", "Messages must be JSON texts, not binary data."));
        } else {
            ParsedMessage parsed = ParseCall(text);
            if (parsed.ok) {
                if (!session_->Submit(parsed.call))
                    Send(ErrorReply(parsed.idJson, "This page has sent too many calls at once. Wait for their answers "
                                                   "before sending more."));
            } else
                Send(ErrorReply(parsed.idJson, parsed.error));
        }
        if (queuedBytes_ > kMaxQueuedReplyBytes) {
            readingPaused_ = true;
            AwaitDrain();
        } else {
            ReadNext();
        }
    }

    // Reading stays paused while the page takes its answers; one that takes none for the idle
    // time-out is closed. Its socket is full, so no close frame could reach it.
    void AwaitDrain() {
        stalled_.expires_after(server_.options.idleTimeout);
        auto self = shared_from_this();
        stalled_.async_wait([self](beast::error_code ec) {
            if (ec || !self->readingPaused_) return;
            std::cerr << "qxlinkd: closed a page of " << self->origin_ << " that read none of its answers.\n";
            self->closed_ = true;
            self->Close();
        });
    }

    void WriteNext() {
        auto self = shared_from_this();
        ws_->text(true);
        ws_->async_write(asio::buffer(outgoing_.front()), [self](beast::error_code ec, size_t) {
            if (ec) {
                self->closed_ = true;
                self->outgoing_.clear();
                self->queuedBytes_ = 0;
                self->stalled_.cancel();
                return;
            }
            self->queuedBytes_ -= self->outgoing_.front().size();
            self->outgoing_.pop_front();
            if (self->readingPaused_) {
                if (self->queuedBytes_ <= kMaxQueuedReplyBytes / 2) {
                    self->readingPaused_ = false;
                    self->stalled_.cancel();
                    self->ReadNext();
                } else {
                    self->AwaitDrain();  // it takes its answers, if slowly
                }
            }
            if (!self->outgoing_.empty()) self->WriteNext();
        });
    }

    void RespondFile(const AppFile& file, bool headOnly) {
        auto response = std::make_shared<http::response<http::string_body> >(http::status::ok, 11);
        response->set(http::field::server, "qxlinkd");
        response->set(http::field::content_type, file.contentType);
        for (const auto& header : file.headers) response->set(header.first, header.second);
        response->body() = file.body;
        response->prepare_payload();
        if (headOnly) response->body().clear();
        Respond(response);
    }

    // Answers and closes. `corsOrigin` set: the answer may be read by that origin's script.
    void RespondJson(http::status status, const json& body, const std::string* corsOrigin) {
        auto response = std::make_shared<http::response<http::string_body> >(status, 11);
        response->set(http::field::server, "qxlinkd");
        response->set(http::field::cache_control, "no-store");
        if (status != http::status::no_content) {
            response->set(http::field::content_type, "application/json");
            response->body() = Dump(body) + "\n";
        }
        if (corsOrigin) {
            response->set(http::field::access_control_allow_origin, *corsOrigin);
            response->set(http::field::vary, "Origin");
            response->set(http::field::access_control_allow_methods, "GET");
            // Older Chromium asks this of a public page's request to loopback before sending it.
            response->set("Access-Control-Allow-Private-Network", "true");
            response->set("Access-Control-Allow-Local-Network", "true");
        }
        response->prepare_payload();
        Respond(response);
    }

    // A transparent 1x1 GIF.
    void RespondRunningImage() {
        static const unsigned char gif[] = {
            'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 1, 0,
            0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0, 0x3b};
        auto response = std::make_shared<http::response<http::string_body> >(http::status::ok, 11);
        response->set(http::field::server, "qxlinkd");
        response->set(http::field::cache_control, "no-store");
        response->set(http::field::content_type, "image/gif");
        response->body().assign(reinterpret_cast<const char*>(gif), sizeof gif);
        response->prepare_payload();
        Respond(response);
    }

    void Respond(const std::shared_ptr<http::response<http::string_body> >& response) {
        response->keep_alive(false);
        stream_.expires_after(server_.options.requestTimeout);
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response](beast::error_code ec, size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            if (ec) return;
            self->draining_ = true;
            self->drainUntil_ = std::chrono::steady_clock::now() + kDrainTime;
            self->DrainBeforeClosing();
        });
    }

    // Closing with the peer's request still unread would reset the connection, and a reset can
    // take the answer with it before the peer has read it; so what it still sends is read and
    // dropped until it closes: for one second from the answer in all, however it trickles, and
    // no more than kMaxDrainBytes.
    void DrainBeforeClosing() {
        stream_.expires_at(drainUntil_);
        auto self = shared_from_this();
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(4096), [self](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (!ec && self->drained_ <= kMaxDrainBytes) self->DrainBeforeClosing();
        });
    }

    Server::Impl& server_;
    const uint64_t id_;
    beast::tcp_stream stream_;
    bool overLimit_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body> > parser_;
    boost::optional<websocket::stream<beast::tcp_stream> > ws_;
    beast::flat_buffer incoming_;
    std::deque<std::string> outgoing_;
    size_t queuedBytes_ = 0;  // in outgoing_
    bool readingPaused_ = false;
    asio::steady_timer stalled_{server_.io};
    bool closed_ = false;
    bool evicting_ = false;
    std::string origin_;  // of the WebSocket's page
    std::chrono::steady_clock::time_point lastCall_;
    std::chrono::steady_clock::time_point drainUntil_;
    size_t drained_ = 0;
    bool draining_ = false;
    std::unique_ptr<Session> session_;
    uint16_t appPort_ = 0;  // set: this is the service's own page, with its AppSession
    std::unique_ptr<AppSession> app_;
};

namespace {

bool IsLoopback(const tcp::endpoint& endpoint) { return endpoint.address().is_loopback(); }

}  // namespace

Server::Impl::Impl(const ServerOptions& opts)
    : options(opts), sites(opts.sitesPath), maxSessionsPerOrigin(std::max<size_t>(1, opts.maxConnections / 4)) {
    if (!options.inheritedSockets.empty()) {
        for (int fd : options.inheritedSockets) {
            auto acceptor = AdoptListeningSocket(io, fd);
            if (!IsLoopback(acceptor->local_endpoint()))
                throw std::runtime_error("A socket handed over by the service manager is not on a loopback address, "
                                         "and this service listens on loopback only.");
            port = acceptor->local_endpoint().port();
            acceptors.push_back(std::move(acceptor));
        }
    } else {
        auto listen = [this](const asio::ip::address& address, uint16_t onPort) {
            auto acceptor = std::unique_ptr<tcp::acceptor>(new tcp::acceptor(io));
            tcp::endpoint endpoint(address, onPort);
            acceptor->open(endpoint.protocol());
            ClaimPortAlone(*acceptor);
            if (address.is_v6()) acceptor->set_option(asio::ip::v6_only(true));
            acceptor->bind(endpoint);
            acceptor->listen(asio::socket_base::max_listen_connections);
            return acceptor;
        };
        try {
            acceptors.push_back(listen(asio::ip::address_v4::loopback(), options.port));
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error("The service cannot listen on 127.0.0.1 port " + std::to_string(options.port) +
                                     ": " + e.code().message() + ".");
        }
        port = acceptors.front()->local_endpoint().port();
        try {
            acceptors.push_back(listen(asio::ip::address_v6::loopback(), port));
        } catch (const boost::system::system_error& e) {
            // A machine without IPv6 still serves pages on 127.0.0.1, which the library uses.
            std::cerr << "qxlinkd: not listening on [::1]: " << e.code().message() << ".\n";
        }
    }
    signals.add(SIGINT);
    signals.add(SIGTERM);
}

void Server::Impl::Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping) return;
        if (!ec) {
            idleTimer.cancel();
            // Sessions still ending hold a thread each; a page that connects and leaves faster than
            // they end is refused too, with room to spare for ordinary comings and goings. When
            // full, the page idle longest makes room, so that idle connections cannot keep
            // every page out.
            // A refused connection holds no place, so closing one makes no room: counted among the
            // places, a refusal that drains would let the next page in while the service is full.
            bool overLimit = reaper.Pending() >= 4 * options.maxConnections;
            if (!overLimit && Admitted() >= options.maxConnections) overLimit = !MakeRoom();
            // Refusals are answered at once and drain for a second at most; a flood of them still
            // holds no more sockets than the service's own places.
            if (overLimit && connections.size() >= 2 * options.maxConnections) CloseDrainingRefusal();
            uint64_t id = nextId++;
            auto connection = std::make_shared<Connection>(*this, id, std::move(socket), overLimit);
            Opened(id, connection);
            connection->Start();
        }
        // Out of descriptors and the like: the next accept may succeed once others have closed.
        Accept(acceptor);
    });
}

void Server::Impl::Opened(uint64_t id, const std::weak_ptr<Connection>& connection) { connections[id] = connection; }

size_t Server::Impl::Admitted() {
    size_t count = 0;
    for (auto& entry : connections) {
        std::shared_ptr<Connection> connection = entry.second.lock();
        if (connection && !connection->Refused()) ++count;
    }
    return count;
}

bool Server::Impl::CloseDrainingRefusal() {
    for (auto& entry : connections) {
        std::shared_ptr<Connection> connection = entry.second.lock();
        if (connection && connection->Refused() && connection->Draining()) {
            connection->Close();
            return true;
        }
    }
    return false;
}

bool Server::Impl::MakeRoom() {
    for (auto& entry : connections) {
        std::shared_ptr<Connection> connection = entry.second.lock();
        if (connection && !connection->Refused() && connection->Draining()) {
            connection->Close();
            return true;
        }
    }
    std::shared_ptr<Connection> idle = LongestIdle(nullptr);
    if (idle) idle->Evict();
    return idle != nullptr;
}

std::shared_ptr<Connection> Server::Impl::LongestIdle(const std::string* origin) {
    std::shared_ptr<Connection> idlest;
    for (auto& entry : connections) {
        std::shared_ptr<Connection> connection = entry.second.lock();
        if (!connection || !connection->Evictable() || (origin && !connection->IsSessionOf(*origin))) continue;
        if (!idlest || connection->LastCall() < idlest->LastCall()) idlest = connection;
    }
    return idlest;
}

size_t Server::Impl::SessionsOf(const std::string& origin) {
    size_t count = 0;
    for (auto& entry : connections) {
        std::shared_ptr<Connection> connection = entry.second.lock();
        if (connection && connection->IsSessionOf(origin)) ++count;
    }
    return count;
}

void Server::Impl::Closed(uint64_t id) {
    connections.erase(id);
    if (connections.empty()) {
        ReturnFreedMemory();
        ArmIdleExit();
    }
}

void Server::Impl::ArmIdleExit() {
    // An idleExit of zero means that the service stays until it is stopped.
    if (options.idleExit.count() == 0 || stopping) return;
    // Setting a new expiry cancels a wait still pending, so at most one countdown runs however
    // often this is called.
    idleTimer.expires_after(options.idleExit);
    idleTimer.async_wait([this](beast::error_code ec) {
        // Cancelling cannot recall a handler that is already queued: if the timer fired just
        // before a page connected, `ec` is clear, and only the look at `connections` prevents the
        // exit.
        if (ec || !connections.empty()) return;
        if (reaper.Pending() > 0) {
            ArmIdleExit();  // a session still lets go of the receiver; look again later
            return;
        }
        std::cerr << "qxlinkd: no page for " << options.idleExit.count() << " s; exiting.\n";
        Shutdown();
    });
}

// Must run on the network thread: the signal and timer handlers are there already, and Stop posts
// it. Later calls do nothing.
void Server::Impl::Shutdown() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    signals.cancel(ignored);
    idleTimer.cancel();
    // A copy, because the pointer locked below may turn out to be the last one; its release then
    // runs the destructor, which erases the entry from `connections` in the middle of a loop over
    // it.
    auto open = connections;
    for (auto& entry : open)
        if (auto connection = entry.second.lock()) connection->Close();
}

// Throws std::runtime_error when the service cannot listen on IPv4 or an inherited socket is
// refused. Afterwards the sockets are listening, so Port and Endpoints can be used before Run, and
// early connections wait in the system's queue.
Server::Server(const ServerOptions& options) : impl_(new Impl(options)) {}

Server::~Server() = default;

std::vector<std::string> Server::Endpoints() const {
    std::vector<std::string> endpoints;
    for (auto& acceptor : impl_->acceptors) {
        // Throws once the acceptors are closed, so ask before the shutdown. IPv6 addresses get
        // brackets to set the port apart, as in [::1]:49731.
        tcp::endpoint local = acceptor->local_endpoint();
        endpoints.push_back(local.address().is_v6()
                                ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                : local.address().to_string() + ":" + std::to_string(local.port()));
    }
    return endpoints;
}

uint16_t Server::Port() const { return impl_->port; }

// Blocks its caller, whose thread becomes the network thread.
void Server::Run() {
    Impl& impl = *impl_;
    impl.signals.async_wait([&impl](beast::error_code ec, int) {
        if (!ec) impl.Shutdown();
    });
    for (auto& acceptor : impl.acceptors) impl.Accept(*acceptor);
    // Armed at once, so a service that no page ever reaches exits as well.
    impl.ArmIdleExit();
    // Returns once Shutdown has closed everything and the last handler has run.
    impl.io.run();
}

// Returns without waiting for the shutdown, which Run's thread carries out. The Server must live
// until then, as the posted handler uses it.
void Server::Stop() {
    asio::post(impl_->io, [this] { impl_->Shutdown(); });
}

}  // namespace qxbridge
