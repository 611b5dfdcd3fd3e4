// A line's keeper: the thread that keeps one line up for the life of the
// gateway. It brings the line up, then watches its bridge connection and its
// anchors. A lost line is taken down and reconnected with back-off, then
// brought up again as at start, each anchor back to what it was doing. An
// anchor that stops answering commands, or stops reporting while the others
// of its line report, is reset and set up again on a thread of its own, so
// that nothing one anchor or line does holds up another.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "base/event.h"
#include "base/tasks.h"
#include "base/thread.h"
#include "ble/hci/socket/bus.h"
#include "server/lines/line.h"
#include "server/state/server.h"

namespace server {

class LineKeeper : public std::enable_shared_from_this<LineKeeper> {
public:
    // Called during the first bring-up only: before its anchors are set up,
    // before they are configured, and once it is through (up, or failed).
    struct FirstPass {
        std::function<void()> beforeInit, beforeConfig, done;
    };

    LineKeeper(std::shared_ptr<Server> s, LineRef l);
    ~LineKeeper();
    LineKeeper(const LineKeeper&) = delete;
    LineKeeper& operator=(const LineKeeper&) = delete;

    void start(FirstPass first);
    // Ends the keeper, takes the line down and joins its tasks.
    void stop();
    // Runs one of the line's anchor set-up tasks on the keeper's task
    // group; false (and `f` not run) once the keeper stopped.
    bool spawnSetup(const std::string& name, std::function<void()> f) { return group_.spawn(name, std::move(f)); }

private:
    // What the keeper knows of one anchor; guarded by mu_.
    struct Watch {
        bool busy = false;     // a recovery runs
        bool probing = false;  // a probe command is out
        base::TimePoint scanningSince{};  // when it was first seen scanning; zero: not scanning
        base::TimePoint lastProbe{};
        base::TimePoint notBefore{};  // no recovery before this
        base::TimePoint upSince{};    // set up since (last recovery or bring-up)
        int failures = 0;             // recoveries that did not hold
        // The last recovery was for silence; set until the anchor reports
        // again. A silence after it is not the anchor's fault to mend
        // (it answers, it hears nothing): it is not recovered again for it.
        bool silenceRecovery = false;
        bool silenceHeld = false;  // said so in the process log
        uint64_t bootsSeen = 0;    // the anchor's late boots already acted on
    };

    void run(FirstPass first);
    // Connects and brings the anchors up; false when the bridge could not be reached.
    bool bringUp(FirstPass* first);
    // Returns when the line is lost, with the cause, or when the keeper
    // stops (nullopt).
    std::optional<std::string> keepWatch();
    void takeDownAll();
    void check(int n, base::TimePoint now, bool lineReports);
    // Recovers the anchor at once when its controller booted again since
    // the last look; true when that started a recovery.
    bool checkBoot(int n);
    void startRecovery(int n, const std::string& reason, bool silence = false);
    void recover(int n);
    void startProbe(int n);
    void spawn(const std::string& name, std::function<void()> f);
    // The anchor's state in its figures and, as online, recovering or lost,
    // in the gateway's unit states (which MQTT publishes); the line's own.
    void setState(int n, ble::hci::socket::AnchorState st);
    void lineState(UnitState st);
    // `out` on standard output, `event` as a health event.
    void say(const std::string& out, const std::string& event) const;
    int anchors() const;
    int scanningAnchors() const;

    const std::shared_ptr<Server> s_;
    const LineRef l_;
    const std::shared_ptr<ble::hci::socket::AnchorBus> bus_;
    base::Event stop_;
    base::Thread thread_;

    std::mutex mu_;
    std::condition_variable idle_;
    int tasks_ = 0;  // recoveries and probes running
    std::array<Watch, kMaxAnchors + 1> watch_;
    std::mt19937 rng_;
    // Recoveries, probes and set-ups: joined, never detached. They hold no
    // owning reference to the keeper, so none of them can be the one that
    // ends it; stop() joins them before anything they use goes.
    base::TaskGroup group_;
};

}  // namespace server
