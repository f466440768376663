/*
 * Serves one page's calls about a GPS receiver: it opens GPX files, previews and sends their
 * items, reads waypoints back and edits the list of allowed sites. SubmitText and SubmitFile turn
 * messages into Call records, and Queue hands them to the session's worker thread, where Run
 * executes them one by one and follows the receiver in between. Results, errors and events leave
 * through reply_. loaded_ carries the open file from OpenFile to DryRun and Send, and watch_ the
 * receiver's state. Sessions share the receiver through a lease, which has to be held and switched
 * to driving before a transfer.
 */
#include "AppCalls.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/chrono/duration.hpp>
#include <nlohmann/json.hpp>

#include "ApprovedSites.h"
#include "Commands.h"
#include "DeviceInterface.h"
#include "GpxSource.h"
#include "GpxWriter.h"
#include "ReceiverSession.h"
#include "SendCommand.h"
#include "TerminalWording.h"
#include "TextOutput.h"
#include "UniqueLabels.h"
#include "WakeWindow.h"

namespace qxbridge {

using nlohmann::json;

namespace {

// Stands in when a call brings no comment limit, when LimitsFor rejects the one it brings, and
// when the receiver's own limit cannot be read.
const int kDefaultCommentLimit = 799;
// The sentence ReadBack sends on a timeout spells this out as 5 seconds, so the two have to change
// together.
const boost::chrono::milliseconds kReadyTimeout(5000);
// Between looks at whether another page has let go of the receiver.
const boost::chrono::milliseconds kLeasePoll(1000);
// Merely an upper bound on one wait: a queued call, Stop or another page's request wakes the
// worker earlier.
const boost::chrono::milliseconds kIdleWait(60000);

const char* const kHelpButton = " Click the Help button to view troubleshooting tips.";
// Begins with a space because it is appended directly to a finished sentence.
const char* const kCheckReceiver =
    " Check that the receiver is switched on and its cable is plugged in, and on Linux that the udev rule is "
    "installed (see the README).";

// Names and comments can hold bytes that are not valid UTF-8. The replace handler substitutes
// them, where the default handler would throw and the page would get no answer.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Empties the core's error queue; the last sentence (empty when none) and what it means.
qxlink::FailureKind TakeErrors(qxplugin::DeviceInterface& device, std::string& last) {
    // Stays Refused when the queue is empty, so an item that fails without a sentence is counted
    // as refused, and ForThisPage words it that way.
    qxlink::FailureKind kind = qxlink::FailureKind::Refused;
    while (device.GetErrorCount() > 0) {
        // The kind has to be read before GetNextError takes the entry off the queue; afterwards
        // the peek would describe the next one.
        const qxplugin::FailureKind coreKind = device.PeekNextErrorKind();
        last = qxlink::ToUtf8(device.GetNextError());
        kind = qxlink::KindOfFailure(coreKind, last);
    }
    return kind;
}

// The core's sentences are written for a page with a Help button; this page has none, and says
// what to check instead.
std::string ForThisPage(qxlink::FailureKind kind, const std::string& message, const std::string& word) {
    // Nothing to quote, so the sentence is built from the kind of item: the word "item" gives "The
    // receiver refused the item without saying why."
    if (message.empty()) return "The receiver refused the " + word + " without saying why.";
    switch (kind) {
    case qxlink::FailureKind::ReceiverGone:
        return "The receiver is no longer available." + std::string(kCheckReceiver);
    default: {
        std::string text = message;
        // Cuts out just the Help sentence with its leading space, so "It failed. Click the Help
        // button to view troubleshooting tips." becomes "It failed."
        std::size_t help = text.find(kHelpButton);
        if (help != std::string::npos) text.erase(help, std::string(kHelpButton).size());
        return text;
    }
    }
}

// The item and the waypoint must describe the same entry, since coordinates come from one and
// titles from the other. Without cache data the title falls back from description to comment, and
// the type from symbol to "Waypoint".
json ItemRow(const qxlink::SendItem& item, const qxlink::GpxWaypoint& waypoint) {
    json row{{"kind", qxlink::KindWord(item)},
             {"code", item.name},
             {"latitude", item.latitude},
             {"longitude", item.longitude},
             {"found", item.found != 0},
             {"source", item.file},
             {"line", item.line},
             {"labelNote", item.labelNote}};
    if (waypoint.cache) {
        const qxlink::GeocacheInfo& cache = *waypoint.cache;
        row["title"] = cache.name;
        row["type"] = cache.type;
        row["container"] = cache.container;
        row["difficulty"] = cache.difficulty;
        row["terrain"] = cache.terrain;
    } else {
        row["title"] = waypoint.description.empty() ? waypoint.comment : waypoint.description;
        row["type"] = waypoint.symbol.empty() ? "Waypoint" : waypoint.symbol;
    }
    return row;
}

}  // namespace

bool IsAppOrigin(const boost::optional<std::string>& origin, uint16_t port) {
    if (!origin) return false;
    const std::string suffix = ":" + std::to_string(port);
    for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
        if (*origin == host + suffix) return true;
    return false;
}

void RefusedSites::Record(const std::string& origin) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Removing an earlier entry first keeps an origin from appearing twice: recording A, B, A
    // leaves A, B, newest first. The list is then cut at the old end to kKept entries.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&origin](const Entry& e) { return e.origin == origin; }),
                   entries_.end());
    entries_.push_front(Entry{origin, std::chrono::system_clock::now()});
    while (entries_.size() > kKept) entries_.pop_back();
}

void RefusedSites::Forget(const std::string& origin) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&origin](const Entry& e) { return e.origin == origin; }),
                   entries_.end());
}

// Returns a copy, so the caller can walk it without the lock while other threads record or forget
// sites.
std::vector<RefusedSites::Entry> RefusedSites::List() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return std::vector<Entry>(entries_.begin(), entries_.end());
}

// The items and the rows have the same length and order; a row's "index" is the item's position,
// which the page sends back to choose what to send.
struct AppSession::Loaded {
    std::string name;
    std::vector<qxlink::SendItem> items;
    json rows = json::array();
    json problems = json::array();
};

// Used on the worker thread alone, hence without the mutex. Letting the receiver go clears the
// session and limitsOf but leaves received, so waypoints already read can still be saved
// afterwards.
struct AppSession::Watch {
    bool holdsLease = false;
    std::unique_ptr<qxlink::ReceiverSession> session;
    std::string lastEvent;
    // The limits of the receiver last seen ready, read once per receiver.
    boost::shared_ptr<dmGantry::Device> limitsOf;
    int commentLimit = 0;
    int labelLimit = 0;
    std::vector<qxlink::OutputWaypoint> received;
};

// The worker starts running while the members are still being initialized, so whatever Run touches
// has to be declared ahead of worker_ in the class.
AppSession::AppSession(uint64_t sessionId, uint16_t port, ReceiverLease& lease, RefusedSites& refused,
                       std::string sitesPath, ReplyFunction reply)
    : id_(sessionId),
      port_(port),
      lease_(lease),
      refused_(refused),
      sitesPath_(std::move(sitesPath)),
      reply_(std::move(reply)),
      worker_([this] { Run(); }) {}

// Waits for the call in progress to finish. It must not run on the worker thread, which cannot
// join itself.
AppSession::~AppSession() {
    Stop();
    worker_.join();
}

void AppSession::Stop() {
    {
        // Setting stopping_ under the lock closes the queue for good: Queue checks it under the
        // same lock, so no later Send can clear the stopSend_ set below. A second Stop returns
        // here.
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        calls_.clear();
    }
    stopSend_ = true;
    lease_.Ending(id_);
    // If Run has not stored its window yet, nothing is lost, because it checks stopping_ before
    // its first wait.
    dmGantry::platform::WakeWindow::Wake(wakeWindow_.load());
}

void AppSession::SubmitText(const std::string& text) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an
    // object. The id then stays null and the test below answers with an error instead of throwing.
    json message = json::parse(text, nullptr, false);
    json id = message.is_object() && message.contains("id") && message["id"].is_number_integer() ? message["id"] : json();
    if (!id.is_number_integer() || !message.contains("method") || !message["method"].is_string()) {
        reply_(Dump(json{{"id", id}, {"error", "The message must be a JSON object with a whole-number id and a method."}}));
        return;
    }
    Call call;
    call.id = id.get<int64_t>();
    call.method = message["method"].get<std::string>();
    const json params = message.contains("params") && message["params"].is_array() ? message["params"] : json::array();
    // Sorts the parameters by type, so texts and numbers keep their order only among themselves.
    // Arrays are flattened one level and other types dropped: ["a.gpx", 799] gives one text and
    // one number, [[0, 2]] gives the numbers 0 and 2.
    for (const json& p : params) {
        if (p.is_string()) call.texts.push_back(p.get<std::string>());
        else if (p.is_number_integer()) call.numbers.push_back(p.get<int64_t>());
        else if (p.is_array())
            for (const json& n : p)
                if (n.is_number_integer()) call.numbers.push_back(n.get<int64_t>());
    }
    // Handled here and not queued, since in the queue it would wait behind the very Send it is
    // meant to stop.
    if (call.method == "Stop") {
        // The send in flight finishes its item and goes no further; nothing waits in line.
        stopSend_ = true;
        reply_(Dump(json{{"id", call.id}, {"result", nullptr}}));
        return;
    }
    if (call.method == "OpenFile") {
        if (call.texts.empty()) {
            reply_(Dump(json{{"id", call.id}, {"error", "OpenFile needs the file's name."}}));
            return;
        }
        // The call waits for its bytes, which arrive as a separate message. A second OpenFile
        // before them replaces the first. pendingFile_ is not covered by the mutex, so SubmitText
        // and SubmitFile have to be called from one thread.
        pendingFile_ = std::move(call);
        return;
    }
    Queue(std::move(call));
}

void AppSession::SubmitFile(std::string bytes) {
    if (!pendingFile_) {
        reply_(Dump(json{{"id", nullptr}, {"error", "A file's bytes came without an OpenFile call naming it."}}));
        return;
    }
    Call call = std::move(*pendingFile_);
    // Moving from the call leaves the optional engaged, so it has to be emptied, or the next stray
    // bytes would pass as a named file.
    pendingFile_ = boost::none;
    call.bytes = std::move(bytes);
    Queue(std::move(call));
}

void AppSession::Queue(Call call) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (stopping_) return;
    // Cleared on queuing rather than when the Send starts, so a Stop that arrives while the Send
    // still waits in line holds, and that Send transfers nothing.
    if (call.method == "Send") stopSend_ = false;
    calls_.push_back(std::move(call));
    dmGantry::platform::WakeWindow::Wake(wakeWindow_.load());
}

void AppSession::Run() {
    // Owned through a pointer so that the window is gone before the session says it has ended.
    auto wakeWindow = std::make_unique<const dmGantry::platform::WakeWindow>();
    const dmGantry::platform::WakeWindow& wake = *wakeWindow;
    wakeWindow_.store(wake.Handle());
    // Runs inside the wait, so it takes the lock itself; the loop must not hold the mutex when it
    // calls DispatchUntil.
    auto hasWork = [this] {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return stopping_ || !calls_.empty();
    };
    for (;;) {
        Call call;
        bool haveCall = false;
        {
            boost::lock_guard<boost::mutex> lock(mutex_);
            if (stopping_) break;
            if (!calls_.empty()) {
                // The call is moved out and the lock dropped before it runs, so new calls and Stop
                // get through during a long transfer.
                call = std::move(calls_.front());
                calls_.pop_front();
                haveCall = true;
            }
        }
        if (haveCall) {
            // An exception becomes that call's error reply, because one that left the thread's
            // function would end the whole process.
            try {
                Execute(call);
            } catch (const std::exception& e) {
                Fail(call.id, std::string("The service could not do this: ") + e.what());
            }
            // Goes straight back for the next call, so the queue is emptied before the receiver is
            // looked at again.
            continue;
        }
        FollowReceiver();
        // A copy, because FollowReceiver rewrites lastEvent during the wait and the comparison
        // needs the earlier text. A change ends the wait, and the loop then picks the timeout
        // afresh, since the lease may have come or gone.
        const std::string shown = watch_->lastEvent;
        // Wakes for a call, and for whatever the device manager reports (its notifications wake
        // this thread too); without the lease it looks again at each poll.
        wake.DispatchUntil(
            [&] {
                if (hasWork()) return true;
                FollowReceiver();
                return watch_->lastEvent != shown;
            },
            watch_->holdsLease || !watching_ ? kIdleWait : kLeasePoll);
    }
    // The session closes before the lease is released, so the page that gets the lease next does
    // not find the receiver still held here.
    watch_.reset();
    lease_.Release(id_);
    // Later calls to Wake then load 0 and not the handle of the window destroyed on the next line.
    wakeWindow_.store(0);
    wakeWindow.reset();
    AnnounceEnded();
}

// resultJson goes in as it stands, so it must already be valid JSON: id 7 with "null" gives
// {"id":7,"result":null}. Plain text has to pass through Dump first.
void AppSession::Reply(int64_t id, const std::string& resultJson) {
    reply_("{\"id\":" + std::to_string(id) + ",\"result\":" + resultJson + "}");
}

void AppSession::Fail(int64_t id, const std::string& sentence) { reply_(Dump(json{{"id", id}, {"error", sentence}})); }

// The first FollowReceiver honours a waiting request or takes a free lease, so holdsLease is
// current when tested. After true the caller must create a DrivingScope at once; nothing else
// clears driving_, and while it is set this page does not give way.
bool AppSession::StartDriving() {
    FollowReceiver();
    if (watch_->holdsLease && lease_.Drive(id_)) {
        driving_ = true;
        return true;
    }
    FollowReceiver();  // gives way to the page that asked first
    return false;
}

AppSession::DrivingScope::~DrivingScope() {
    // Cleared first, because FollowReceiver gives way and goes back to watch-only just when
    // driving_ is false. In Send this runs after the core's device is destroyed, so the new watch
    // session finds the receiver free.
    session_.driving_ = false;
    session_.FollowReceiver();  // watches again, and gives way again
}

void AppSession::FollowReceiver() {
    if (!watch_) watch_.reset(new Watch);
    Watch& w = *watch_;
    json event{{"event", "receiver"}};
    auto letGo = [&] {
        // The session and the device reference go before the lease, for the same reason as at the
        // end of Run.
        w.session.reset();
        w.limitsOf.reset();
        w.holdsLease = false;
        lease_.Release(id_);  // hands the receiver to the page that asked for it, if one did
    };
    // Another page wants the receiver while this one only watches it: it gives way at once.
    if (askedToGiveWay_.exchange(false) && w.holdsLease && !driving_) letGo();
    if (!watching_) {
        // A hidden page lets the receiver go, so that a geocaching site's page can use it.
        if (w.holdsLease) letGo();
        event["state"] = "paused";
        event["sentence"] = "While this page is hidden, other pages may use the receiver.";
    } else if (!w.holdsLease && lease_.Acquire(id_, boost::chrono::milliseconds(0))) {
        w.holdsLease = true;
    }
    if (w.holdsLease && !driving_) {
        // The callback sets a flag and wakes the worker, and does no more, because watch_ belongs
        // to the worker thread. The next FollowReceiver does the letting go.
        lease_.WatchOnly(id_, [this] {
            askedToGiveWay_ = true;
            dmGantry::platform::WakeWindow::Wake(wakeWindow_.load());
        });
    }
    if (!watching_) {
        // Nothing to look at until the page shows again.
    } else if (!w.holdsLease) {
        const std::string page = lease_.HolderPage();
        event["state"] = "inUse";
        if (!page.empty()) event["page"] = page;
        event["sentence"] = (page.empty() ? std::string(kReceiverInUseMessage)
                                          : "The GPS receiver is in use by a page of " + page + ".") +
                            " This page follows the receiver again once that page has let it go.";
    } else {
        // Created once the lease is held. If that throws, the pointer stays null and the next pass
        // tries again.
        if (!w.session) {
            try {
                w.session.reset(new qxlink::ReceiverSession);
            } catch (const std::exception& e) {
                event["state"] = "none";
                event["sentence"] = std::string("The service cannot watch for receivers: ") + e.what();
            }
        }
        if (w.session) {
            std::vector<boost::shared_ptr<dmGantry::Device> > present = w.session->Present();
            if (present.empty()) {
                event["state"] = "none";
                event["sentence"] = std::string("No GPS receiver is plugged in.") + kCheckReceiver;
            } else if (!w.session->IsReady(present.front())) {
                event["state"] = "identifying";
                event["sentence"] = "A receiver is plugged in; waiting for it to identify itself.";
            } else {
                const boost::shared_ptr<dmGantry::Device>& device = present.front();
                // Passes are frequent, so the limits are read once per device. Holding the pointer
                // also keeps the old device alive, so a new one cannot turn up at the same address
                // and be taken for it.
                if (w.limitsOf != device) {
                    w.limitsOf = device;
                    w.commentLimit = kDefaultCommentLimit;
                    w.labelLimit = dmGantry::kReceiverLabelLength;
                    try {
                        boost::shared_ptr<dmGantry::Waypoint> probe = device->CreateWaypoint();
                        if (const dmGantry::WaypointLimits* limits = probe ? probe->GetLimits() : nullptr) {
                            // A receiver without comment support reports 0, which differs from the
                            // default used when no limits can be read.
                            w.commentLimit = limits->SupportsComment() ? limits->GetMaxCommentLength() : 0;
                            w.labelLimit = limits->GetMaxLabelLength();
                        }
                    } catch (const std::exception&) {
                        // Keeps the defaults; the send itself will say what is wrong.
                    }
                }
                event["state"] = "ready";
                event["model"] = qxlink::ToUtf8(device->GetModelName());
                event["firmware"] = qxlink::ToUtf8(device->GetFirmwareVersion());
                event["commentLimit"] = w.commentLimit;
                event["labelLimit"] = w.labelLimit;
                if (present.size() > 1)
                    event["sentence"] = "More than one receiver is plugged in; this page uses the first one.";
            }
            lease_.SetReceiver(id_, event["state"] == "ready", event.value("model", std::string()));
        }
    }
    std::string text = Dump(event);
    // Passes that find nothing new send nothing. The comparison works on text because the JSON
    // object keeps its keys sorted, so equal states serialize alike.
    if (text != w.lastEvent) {
        w.lastEvent = text;
        reply_(text);
    }
}

void AppSession::Execute(const Call& call) {
    const std::string& m = call.method;
    if (m == "OpenFile") return OpenFile(call);
    if (m == "DryRun")
        return DryRun(call.id, call.numbers.empty() ? kDefaultCommentLimit : static_cast<int>(call.numbers.front()));
    if (m == "Send") return Send(call);
    if (m == "ReadBack") return ReadBack(call.id);
    if (m == "SaveReceived") return SaveReceived(call.id);
    if (m == "ListSites") return ListSites(call.id);
    if (m == "Watch") {
        // A call without a number counts as a page that is showing; just an explicit 0 pauses.
        // Following at once sends any new receiver state ahead of the reply.
        watching_ = call.numbers.empty() || call.numbers.front() != 0;
        FollowReceiver();
        return Reply(call.id, "null");
    }
    if (m == "AllowSite" || m == "RevokeSite") return ChangeSite(call);
    Fail(call.id, "There is no method called \"" + m + "\".");
}

void AppSession::OpenFile(const Call& call) {
    // SubmitText has already turned away an OpenFile without a name, so front() has an element.
    const std::string& name = call.texts.front();
    std::unique_ptr<Loaded> loaded(new Loaded);
    loaded->name = name;
    std::vector<qxlink::GpxSource> sources;
    try {
        // The file is read before loaded_ is touched, so one that cannot be read leaves the
        // previous file open.
        sources = qxlink::ReadGpxSourcesFromBytes(call.bytes, name);
    } catch (const qxlink::GpxError& e) {
        Fail(call.id, e.what());
        return;
    }
    std::vector<std::string> problems;
    qxlink::CollectItems(sources, qxlink::LabelChoice::Code, loaded->items, problems);
    qxlink::MakeLabelsUnique(loaded->items);
    // Walks the items in step with the waypoints, which relies on CollectItems adding one item per
    // waypoint in this order. With files of 2 and 3 waypoints, index 2 is the first waypoint of
    // the second file.
    size_t index = 0;
    for (const qxlink::GpxSource& source : sources)
        for (const qxlink::GpxWaypoint& waypoint : source.document.waypoints) {
            json row = ItemRow(loaded->items[index], waypoint);
            row["index"] = index++;
            loaded->rows.push_back(std::move(row));
        }
    for (const std::string& problem : problems) loaded->problems.push_back(problem);
    loaded_ = std::move(loaded);
    const int limit = call.numbers.empty() ? kDefaultCommentLimit : static_cast<int>(call.numbers.front());
    // The dry run comes in the same answer, so that the table shows complete at once.
    json result{{"name", name}, {"items", loaded_->rows}, {"problems", loaded_->problems}, {"dryRun", DryRunOf(limit)}};
    Reply(call.id, Dump(result));
}

void AppSession::DryRun(int64_t id, int commentLimit) {
    if (!loaded_) {
        Fail(id, "No file is open.");
        return;
    }
    Reply(id, Dump(DryRunOf(commentLimit)));
}

// Needs an open file; both callers see to that. The limit returned is the one applied, so a page
// that asked for an unusable value sees 799.
nlohmann::json AppSession::DryRunOf(int commentLimit) const {
    std::optional<dmGantry::WaypointLimitSettings> limits = qxlink::LimitsFor(commentLimit);
    if (!limits) {
        commentLimit = kDefaultCommentLimit;
        limits = qxlink::LimitsFor(commentLimit);
    }
    const qxplugin::CacheTypeTable table = qxplugin::MakeCacheTypeTable();
    json rows = json::array();
    for (const qxlink::SendItem& item : loaded_->items) {
        const qxlink::DryRunItem d = qxlink::DescribeItem(item, table, *limits);
        if (!d.accepted) {
            // A refused item still gets a row, so that row n keeps describing item n.
            rows.push_back(json{{"accepted", false}, {"refusal", d.refusal}});
            continue;
        }
        rows.push_back(json{{"accepted", true},
                            {"label", qxlink::ToUtf8(d.label)},
                            {"comment", qxlink::ToUtf8(d.comment)},
                            {"commentLength", d.comment.length()},
                            {"symbol", d.symbol},
                            {"symbolName", qxlink::SymbolName(d.symbol)}});
    }
    return json{{"commentLimit", commentLimit}, {"rows", rows}};
}

void AppSession::Send(const Call& call) {
    if (!loaded_) {
        Fail(call.id, "No file is open.");
        return;
    }
    // Indexes outside the open file are dropped and the rest keep the page's order: with 3 items,
    // 2, 7, -1, 0 leaves 2, 0. The counts reported later refer to this shortened list.
    std::vector<size_t> chosen;
    for (int64_t n : call.numbers)
        if (n >= 0 && static_cast<size_t>(n) < loaded_->items.size()) chosen.push_back(static_cast<size_t>(n));
    if (!StartDriving()) {
        Fail(call.id, kReceiverInUseMessage);
        return;
    }
    DrivingScope driving(*this);
    // The watch's device manager lets go of the receiver, so that the core's own can open it.
    watch_->session.reset();
    // Drops the reference to a device of the closed manager. The limits are read again once
    // watching resumes.
    watch_->limitsOf.reset();
    int sent = 0, refused = 0, failed = 0;
    size_t next = 0;
    std::string stopReason;
    {
        // Lives in a block of its own so that it is gone before driving ends and the watch opens
        // the receiver again.
        qxplugin::DeviceInterface device;
        device.AttachDevice();
        std::string attachError;
        const qxlink::FailureKind attachKind = TakeErrors(device, attachError);
        // A failed attach is answered as a result, not an error, with all chosen items counted as
        // not sent.
        if (!attachError.empty()) {
            json result{{"sent", 0}, {"refused", 0}, {"failed", 0}, {"notSent", chosen.size()},
                        {"stopped", false}, {"sentence", ForThisPage(attachKind, attachError, "item")}};
            Reply(call.id, Dump(result));
            return;
        }
        // next counts the items tried, whatever their outcome, so the remainder is what was not
        // sent. The stop flag is looked at between items, which lets an item under way finish.
        for (; next < chosen.size() && !stopSend_; ++next) {
            const size_t index = chosen[next];
            const qxlink::SendItem& item = loaded_->items[index];
            reply_(Dump(json{{"event", "item"}, {"id", call.id}, {"index", index}, {"state", "sending"}}));
            bool ok = item.kind == qxlink::SendItem::Geocache
                          ? device.AddGeocache(item.id, item.label, item.latitude, item.longitude, item.type,
                                               item.header, item.body, item.footer, item.found)
                          : device.AddWaypoint(item.latitude, item.longitude, item.label, item.body, item.found);
            std::string last;
            // Emptied after each item, so that one item's sentences are not reported for the next.
            const qxlink::FailureKind kind = TakeErrors(device, last);
            std::string state = "sent";
            if (ok) {
                ++sent;
            } else {
                // Refused and failed differ in the count and the state shown. Separately, a full
                // or vanished receiver ends the loop, while other errors go on to the next item.
                if (kind == qxlink::FailureKind::Refused || kind == qxlink::FailureKind::ReceiverFull) {
                    ++refused;
                    state = "refused";
                } else {
                    ++failed;
                    state = "failed";
                }
                if (kind == qxlink::FailureKind::ReceiverGone) stopReason = "the receiver is no longer available";
                if (kind == qxlink::FailureKind::ReceiverFull) stopReason = "the receiver's memory is full";
            }
            reply_(Dump(json{{"event", "item"},
                             {"id", call.id},
                             {"index", index},
                             {"state", state},
                             {"message", ok ? std::string() : ForThisPage(kind, last, qxlink::KindWord(item))}}));
            if (!stopReason.empty()) {
                // The break skips the loop's own increment. With 5 chosen and the memory full at
                // the third, next goes from 2 to 3, and the sentence says stopped after 3 of 5,
                // the other 2 not sent.
                ++next;
                break;
            }
            // Device changes reach the core's manager between items, as in a browser's loop.
            dmGantry::platform::DispatchMessages(boost::chrono::milliseconds(0));
        }
        device.UnattachDevice();
    }
    const size_t notSent = chosen.size() - next;
    std::string sentence;
    if (!stopReason.empty() && notSent > 0)
        sentence = "Stopped after " + std::to_string(next) + " of " + std::to_string(chosen.size()) + " items because " +
                   stopReason + "; the other " + std::to_string(notSent) + " were not sent.";
    else if (notSent > 0)
        sentence = "Stopped after " + std::to_string(next) + " of " + std::to_string(chosen.size()) +
                   " items, as you asked; the other " + std::to_string(notSent) + " were not sent.";
    // "stopped" means a requested stop that left items over. When the receiver ended the sending
    // it is false and the sentence gives the reason; if that happened on the last item, the
    // sentence is empty too.
    json result{{"sent", sent},       {"refused", refused},           {"failed", failed},
                {"notSent", notSent}, {"stopped", stopReason.empty() && notSent > 0}, {"sentence", sentence}};
    Reply(call.id, Dump(result));
}

void AppSession::ReadBack(int64_t id) {
    if (!StartDriving()) {
        Fail(id, kReceiverInUseMessage);
        return;
    }
    DrivingScope driving(*this);
    // Reads through the watch's own session, unlike Send, which closes it. The session is null
    // when it could not be created.
    boost::shared_ptr<dmGantry::Device> device =
        watch_->session ? watch_->session->FirstReady(kReadyTimeout) : boost::shared_ptr<dmGantry::Device>();
    if (!device) {
        Fail(id, std::string("No receiver identified itself within 5 seconds.") + kCheckReceiver);
        return;
    }
    std::vector<qxlink::OutputWaypoint> waypoints;
    std::string error;
    auto progress = [this, id](std::size_t received, std::size_t total) {
        reply_(Dump(json{{"event", "received"}, {"id", id}, {"count", received}, {"total", total}}));
    };
    // An interrupted read still returns the waypoints that arrived, with complete false and the
    // error as the sentence.
    const bool complete = qxlink::ReceiveAllWaypoints(*watch_->session, device, waypoints, error, progress);
    json list = json::array();
    for (const qxlink::OutputWaypoint& w : waypoints)
        list.push_back(json{{"label", w.name},
                            {"comment", w.comment},
                            {"symbol", w.symbol},
                            {"latitude", w.latitude},
                            {"longitude", w.longitude}});
    // Moved only after the list above is built. It replaces the previous read, so a read that
    // brings nothing leaves nothing to save.
    watch_->received = std::move(waypoints);
    Reply(id, Dump(json{{"complete", complete}, {"sentence", error}, {"waypoints", list},
                        {"model", qxlink::ToUtf8(device->GetModelName())}}));
}

void AppSession::SaveReceived(int64_t id) {
    if (!watch_ || watch_->received.empty()) {
        Fail(id, "Nothing has been read from the receiver yet.");
        return;
    }
    std::ostringstream gpx;
    qxlink::WriteGpx(gpx, watch_->received, "Vantrel GPS Link");
    // The whole GPX text travels as a single JSON string, with Dump doing the quoting and
    // escaping.
    Reply(id, Dump(json(gpx.str())));
}

void AppSession::ListSites(int64_t id) {
    SiteList sites = LoadApprovedSites(sitesPath_);
    json refused = json::array();
    const auto now = std::chrono::system_clock::now();
    for (const RefusedSites::Entry& e : refused_.List()) {
        // A site refused earlier but allowed since then is left out, even if its record is still
        // kept.
        if (sites.Contains(e.origin)) continue;
        refused.push_back(json{{"origin", e.origin},
                               {"secondsAgo", std::chrono::duration_cast<std::chrono::seconds>(now - e.when).count()}});
    }
    Reply(id, Dump(json{{"approved", sites.origins}, {"trusted", sites.trusted}, {"problem", sites.problem},
                        {"refused", refused}}));
}

void AppSession::ChangeSite(const Call& call) {
    if (call.texts.empty()) {
        Fail(call.id, "Say which site.");
        return;
    }
    const std::string& origin = call.texts.front();
    const bool allow = call.method == "AllowSite";
    // Checked when adding only, so an entry that does not pass this test can still be removed.
    if (allow && !IsApprovableOrigin(origin)) {
        Fail(call.id, "The site \"" + origin + "\" cannot be allowed: only https sites, and http://localhost or "
                      "http://127.0.0.1 pages under development, can use the receiver.");
        return;
    }
    SiteList sites = LoadApprovedSites(sitesPath_);
    // The file is left as it is and its problem reported, because saving would overwrite a list
    // that was not accepted on loading.
    if (!sites.trusted) {
        Fail(call.id, sites.problem);
        return;
    }
    std::vector<std::string> origins = sites.origins;
    auto found = std::find(origins.begin(), origins.end(), origin);
    // Allowing a listed site or revoking an absent one changes nothing in the list, yet is saved
    // and answered like any success.
    if (allow && found == origins.end()) origins.push_back(origin);
    if (!allow && found != origins.end()) origins.erase(found);
    std::string error;
    if (!SaveApprovedSites(sitesPath_, origins, error)) {
        Fail(call.id, error);
        return;
    }
    // Waits for the save to succeed, so a failed one leaves the site among the refused. The
    // refreshed lists then serve as this call's reply.
    if (allow) refused_.Forget(origin);
    ListSites(call.id);
}

}  // namespace qxbridge
