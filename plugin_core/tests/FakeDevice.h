// A receiver whose transfers end as the test says: answered from another thread (as the
// library's read-dispatch thread would), never answered, or failing on the way in.
#ifndef QX_PLUGIN_CORE_TESTS_FAKE_DEVICE_H
#define QX_PLUGIN_CORE_TESTS_FAKE_DEVICE_H

#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "FakeWaypoint.h"
#include "dmGantry/Device.h"

namespace qxplugin {
namespace fixtures {

class FakeDevice : public dmGantry::DeviceCapabilities, public dmGantry::Device {
public:
    // FailThenComplete: the receiver fails, and a Transfer Complete still follows.
    enum Answer { Complete, Refuse, Silent, FailDevice, FailThenComplete };

    explicit FakeDevice(const char* modelName = "QX 60") { modelName_ = icu::UnicodeString(modelName); }
    ~FakeDevice() override { JoinAnswers(); }

    // Answers for the coming sends, in order; Complete once they run out.
    void QueueAnswer(Answer answer, const char* refusal = "") {
        boost::unique_lock<boost::mutex> lock(mutex_);
        answers_.push_back({answer, refusal});
    }
    // Called from another thread when the receiver fails (FailDevice answer).
    std::function<void()> onFailure;
    // Called on the caller's thread by Start, which asks the receiver to identify itself.
    std::function<void()> onStart;
    // The receiver's answer to that, as its read-dispatch thread counts it.
    void AnswerIdentification() { NoteIdentificationAnswer(); }
    int starts = 0;

    bool throwOnCreate = false;
    bool throwOnAddObserver = false;
    bool throwOnSend = false;
    int32_t maxComment = 799;

    int sends = 0;
    boost::shared_ptr<FakeWaypoint> lastWaypoint;

    size_t ObserverCount() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return observers_.size();
    }
    void JoinAnswers() {
        for (auto& thread : answerThreads_) thread.join();
        answerThreads_.clear();
    }

    int32_t GetVendorId() const override { return 0x2E4C; }
    int32_t GetProductId() const override { return 0x0A51; }
    dmGantry::DeviceCapabilities* GetCapabilities() override { return this; }
    boost::shared_ptr<dmGantry::Waypoint> CreateWaypoint() override {
        if (throwOnCreate)
            throw dbc::invariant_error(
                "A waypoint cannot be created until after the device has been fully "
                "initialized.");
        lastWaypoint = boost::make_shared<FakeWaypoint>();
        lastWaypoint->maxComment = maxComment;
        return lastWaypoint;
    }
    void SendWaypoint(boost::shared_ptr<dmGantry::Waypoint>) override {
        if (throwOnSend) throw std::runtime_error("Unable to convert the UnicodeString.");
        ++sends;
        PendingAnswer answer{Complete, ""};
        {
            boost::unique_lock<boost::mutex> lock(mutex_);
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        if (answer.answer == Silent) return;
        answerThreads_.emplace_back([this, answer] { Deliver(answer); });
    }
    void SendWaypoints(const std::vector<boost::shared_ptr<dmGantry::Waypoint> >&) override {}
    void RequestAllWaypoints() override {}
    void RequestWaypoint(const icu::UnicodeString&) override {}
    void IssueWaypointCommand(const icu::UnicodeString&) override {}
    void IssueWaypointCommand(boost::shared_ptr<dmGantry::Waypoint>) override {}
    void IssueWaypointCommand() override {}
    void RequestFile(const icu::UnicodeString&) override {}
    void Start() override {
        ++starts;
        if (onStart) onStart();
    }
    void AddTransferObserver(dmGantry::DeviceTransferObserver* observer) override {
        if (throwOnAddObserver) throw std::bad_alloc();
        boost::unique_lock<boost::mutex> lock(mutex_);
        observers_.insert(observer);
    }
    void RemoveTransferObserver(dmGantry::DeviceTransferObserver* observer) override {
        boost::unique_lock<boost::mutex> lock(mutex_);
        observers_.erase(observer);
    }

private:
    struct PendingAnswer {
        Answer answer;
        std::string refusal;
    };

    void Deliver(const PendingAnswer& answer) {
        if (answer.answer == FailDevice) {
            if (onFailure) onFailure();
            return;
        }
        // The registry's lock is taken before the failure, so the completion that follows
        // reaches the observer before the waiting add can remove it: both land in one wait.
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (answer.answer == FailThenComplete && onFailure) onFailure();
        const bool complete = answer.answer == Complete || answer.answer == FailThenComplete;
        dmGantry::DeviceTransferEvent event(
            icu::UnicodeString(u"QX000123"), complete ? 4 : 3, 0,
            icu::UnicodeString::fromUTF8(answer.refusal), complete ? 1 : 0);
        // Like the receiver's registry: notifications under the lock, so an observer cannot
        // be removed while it is being called.
        for (dmGantry::DeviceTransferObserver* observer : observers_)
            observer->OnTransferEvent(event);
    }

    boost::mutex mutex_;
    std::set<dmGantry::DeviceTransferObserver*> observers_;
    std::deque<PendingAnswer> answers_;
    std::vector<boost::thread> answerThreads_;
};

}  // namespace fixtures
}  // namespace qxplugin

#endif
