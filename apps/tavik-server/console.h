// The operator console: single-character commands read from standard input
// on a thread of its own, from the end of start-up until the input ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/event.h"
#include "base/thread.h"
#include "server/links/routers.h"
#include "server/state/server.h"
#include "writeconfig.h"

namespace gateway {

// The verbose switch: set by start-up, toggled by "V" and "v".
extern std::atomic<bool> verbose;

// The address "t" connects to, on anchor 1 of line1.
inline constexpr const char* kTestMac = "d3:9a:de:eb:21:f7";

class Console {
public:
    struct Settings {
        SavedConfig cfg;
        int fd = 0;  // standard input
        // Where "Y" writes: the name and place that start-up looks for.
        std::filesystem::path file = std::filesystem::path(".") / (std::string(project) + ".yaml");
        const server::RouterTable* routers = nullptr;  // null: none
        base::Duration routerTimeout = server::kRouterTimeout;
        // "q"; null: the process ends with status 0 after its stop work.
        std::function<void()> quit;
    };

    // Starts reading `settings.fd`. The console ends when the input ends or
    // fails (closed, not readable, a background job's terminal), quietly:
    // the rest of the gateway goes on.
    Console(std::shared_ptr<server::Server> s, Settings settings);
    // Stops reading and joins the thread; a command under way finishes first.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Set when the console has stopped reading.
    base::Event& ended() { return ended_; }

private:
    void run();
    void act(char c);

    std::shared_ptr<server::Server> s_;
    Settings settings_;
    int wake_[2] = {-1, -1};  // written by the destructor to end a wait for input
    base::Event ended_;
    base::Thread thread_;
};

}  // namespace gateway
