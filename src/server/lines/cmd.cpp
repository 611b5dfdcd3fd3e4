#include "server/lines/cmd.h"

#include <functional>
#include <mutex>

#include "base/event.h"
#include "base/log.h"
#include "base/select.h"
#include "base/tasks.h"
#include "ble/default_device.h"
#include "ble/device.h"
#include "ble/error.h"
#include "server/scan/adv.h"
#include "server/lines/line.h"

namespace server {
namespace {

// What tells the scan command from the advertising one.
struct Kind {
    base::CancelFunc anchor::*cancel;
    bool anchor::*wanted;
    const char* on;       // "\nScanning Anchor:\t{}"
    const char* retry;    // "\n{}: Scan init error: {}, retrying!"
    const char* stopped;  // "\nScanning stopped!"
};

constexpr Kind kScan{&anchor::scanCancel, &anchor::scanWanted, "\nScanning Anchor:\t{}", "\n{}: Scan init error: {}, retrying!",
                     "\nScanning stopped!"};
constexpr Kind kAdv{&anchor::advCancel, &anchor::advWanted, "\nAdvertising Anchor:\t{}", "\n{}: Advertising init failed: {}, retrying!",
                    "\nAdvertising stopped!"};

// Keeps one anchor's scan or advertising on until it is switched off. A
// thread exists only while something is being sent: the start (retried after
// each failure, printed) and the switch-off; none waits while the radio runs,
// so scanning anchors cost no thread each.
class Radio : public std::enable_shared_from_this<Radio> {
public:
    using Op = std::function<base::Error()>;
    Radio(std::shared_ptr<base::TaskGroup> tasks, std::string id, const char* retry, base::Duration pause, Op start,
          Op stop)
        : tasks_(std::move(tasks)),
          id_(std::move(id)),
          retry_(retry),
          pause_(pause),
          start_(std::move(start)),
          stop_(std::move(stop)) {}

    void begin() {
        std::lock_guard lk(mu_);
        busy_ = tasks_->spawn("radio " + id_, [self = shared_from_this()] { self->run(); });
    }
    // Never waits: a start in progress switches off by itself once it is through.
    void off() {
        {
            std::lock_guard lk(mu_);
            if (off_) return;
            off_ = true;
            if (busy_ || !on_) {
                wake_.set();  // ends a pause between attempts
                return;
            }
            busy_ = true;
        }
        // Only the stop goes along: the start holds the scan handler, and with
        // it the server, which must not outlive its owner on this thread.
        (void)tasks_->spawn("radio " + id_, [stop = stop_] { (void)stop(); });
    }

private:
    void run() {
        for (;;) {
            base::Error err = start_();
            {
                std::lock_guard lk(mu_);
                if (!err && !off_) {
                    on_ = true;
                    busy_ = false;
                    return;
                }
                if (err && off_) return;
            }
            if (!err) {  // switched off while it started
                (void)stop_();
                return;
            }
            base::out(fmt::format(fmt::runtime(retry_), id_, err.text()));
            if (base::select({base::eventCase(wake_), base::eventCase(tasks_->stopping())},
                             base::Clock::now() + pause_) >= 0)
                return;
        }
    }

    // The gateway's radio threads: a radio may outlive the tables.
    const std::shared_ptr<base::TaskGroup> tasks_;
    const std::string id_;
    const char* const retry_;
    const base::Duration pause_;
    const Op start_, stop_;
    std::mutex mu_;
    bool busy_ = false;  // a thread is sending
    bool on_ = false;    // started, not yet switched off
    bool off_ = false;
    base::Event wake_;
};

base::Error command(const std::shared_ptr<Server>& s, const Kind& k, bool on, const std::string& line, int n) {
    auto sl = s->slot(line, n);
    if (!sl) return sl.error();
    anchor& a = **sl;
    ble::SetDefaultDevice(a.device);
    base::CancelFunc& cancel = a.*(k.cancel);
    if (!on) {
        a.*(k.wanted) = false;
        if (cancel) {
            base::out(k.stopped);
            cancel();
            cancel = nullptr;
        }
        return {};
    }
    if (cancel) return {};
    if (!a.device) return ble::ErrDefaultDevice();
    a.*(k.wanted) = true;

    const std::string id = anchorLongID(line, n);
    base::out(fmt::format(fmt::runtime(k.on), id));

    std::shared_ptr<ble::Device> dev = a.device;
    Radio::Op start, stop;
    if (&k == &kScan) {
        // The server is held only while a start is sent: a radio left on
        // must not keep it alive. Once it is gone there is nobody to scan
        // for, and the start ends as done.
        start = [dev, w = std::weak_ptr<Server>(s)] {
            auto s = w.lock();
            return s ? dev->StartScanning(true, makeAdvHandler(s)) : base::Error();
        };
        stop = [dev] { return dev->StopScanning(); };
    } else {
        start = [dev, id] { return dev->StartAdvertisingNameAndServices(id, {}); };
        stop = [dev] { return dev->StopAdvertising(); };
    }
    auto radio = std::make_shared<Radio>(s->radioTasks, id, k.retry, s->lineSettings.retryPause, std::move(start),
                                         std::move(stop));
    cancel = [radio] { radio->off(); };
    radio->begin();
    return {};
}

}  // namespace

std::size_t RadioThreads(const Server& s) { return s.radioTasks->running(); }

base::Error CmdScan(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n) {
    return command(s, kScan, on, line, n);
}

base::Error CmdAdv(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n) {
    return command(s, kAdv, on, line, n);
}

}  // namespace server
