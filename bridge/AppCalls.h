// The calls of the geocacher's own page, the one qxlinkd serves itself (see AppFiles.h): open a
// GPX file with the project's reader and show what a receiver would be given, follow the
// receiver, send the chosen items, read the receiver's waypoints back, and manage the sites
// allowed to use the receiver. Only a connection whose Origin is the service's own address gets
// an AppSession; every other page speaks the eight-method protocol of Protocol.h.
//
// Page to service: {"id": 7, "method": "OpenFile", "params": ["caches.zip", 799]} followed by
//                  one binary message with the file's bytes; every other call is one text.
// Service to page: {"id": 7, "result": ...} or {"id": 7, "error": "Sentence."}, and events
//                  {"event": "receiver" | "item" | "received", ...}.
//
// Threads: the constructor, SubmitText, SubmitFile, Stop and the destructor run on the network
// thread or the reaper; Stop takes effect at once there (the destructor joins the worker, so the
// reaper destroys the session once Ended), every other call runs on the session's worker,
// which is also the owner thread of the device manager it watches the receiver with. While the
// page is shown the session holds the receiver lease whenever it is free, so that plug and
// unplug show live; when another page's AttachDevice wants the receiver while this page only
// watches it, the session gives way at once and watches again once that page has let go. A
// send or a read-back keeps it. While hidden it lets go.
#ifndef QX_BRIDGE_APP_CALLS_H
#define QX_BRIDGE_APP_CALLS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <nlohmann/json_fwd.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "EndingSession.h"
#include "Session.h"

namespace qxbridge {

// "http://127.0.0.1:PORT", "http://localhost:PORT" or "http://[::1]:PORT" with the service's
// own port: the pages this service served itself.
bool IsAppOrigin(const boost::optional<std::string>& origin, uint16_t port);

// Sites whose pages were refused because the user has not approved them, most recent first, at
// most kKept, so that the user can allow one without typing its origin. Thread-safe.
class RefusedSites {
public:
    static const size_t kKept = 20;
    struct Entry {
        std::string origin;
        std::chrono::system_clock::time_point when;
    };
    void Record(const std::string& origin);
    void Forget(const std::string& origin);
    std::vector<Entry> List() const;

private:
    mutable boost::mutex mutex_;
    std::deque<Entry> entries_;
};

class AppSession : public EndingSession {
public:
    using ReplyFunction = std::function<void(const std::string& json)>;

    AppSession(uint64_t sessionId, uint16_t port, ReceiverLease& lease, RefusedSites& refused, std::string sitesPath,
               ReplyFunction reply);
    ~AppSession() override;

    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // A text message; a malformed one is answered at once.
    void SubmitText(const std::string& text);
    // A binary message: the bytes of the file the last OpenFile named.
    void SubmitFile(std::string bytes);

    // The page has gone: no further call runs, a send in flight stops after its item.
    void Stop() override;

    struct Loaded;  // the file read last, as the worker keeps it
    struct Watch;   // the receiver as the worker follows it

private:
    struct Call {
        int64_t id = 0;
        std::string method;
        std::vector<std::string> texts;
        std::vector<int64_t> numbers;
        std::string bytes;
    };

    void Queue(Call call);
    void Run();
    void Execute(const Call& call);
    void OpenFile(const Call& call);
    void DryRun(int64_t id, int commentLimit);
    nlohmann::json DryRunOf(int commentLimit) const;
    void Send(const Call& call);
    void ReadBack(int64_t id);
    void SaveReceived(int64_t id);
    void ListSites(int64_t id);
    void ChangeSite(const Call& call);
    void FollowReceiver();
    // Before a send or a read-back: true when this page holds the receiver and no other page
    // waits for it; the receiver then stays this page's until the DrivingScope ends.
    bool StartDriving();
    struct DrivingScope {
        explicit DrivingScope(AppSession& session) : session_(session) {}
        ~DrivingScope();
        AppSession& session_;
    };
    void Reply(int64_t id, const std::string& resultJson);
    void Fail(int64_t id, const std::string& sentence);

    const uint64_t id_;
    const uint16_t port_;
    ReceiverLease& lease_;
    RefusedSites& refused_;
    const std::string sitesPath_;
    ReplyFunction reply_;

    // Network thread only: the OpenFile waiting for its bytes.
    boost::optional<Call> pendingFile_;

    mutable boost::mutex mutex_;
    std::deque<Call> calls_;
    bool stopping_ = false;
    std::atomic<uintptr_t> wakeWindow_{0};  // the worker's; a handle outlives its window safely
    std::atomic<bool> stopSend_{false};
    std::atomic<bool> askedToGiveWay_{false};  // another page's AttachDevice wants the receiver

    // Worker only.
    bool watching_ = true;  // false while the page is hidden: the receiver is left to others
    bool driving_ = false;  // a send or read-back runs: the receiver is not given way
    std::unique_ptr<Loaded> loaded_;
    std::unique_ptr<Watch> watch_;

    boost::thread worker_;
};

}  // namespace qxbridge

#endif
