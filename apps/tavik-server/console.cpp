#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "base/log.h"
#include "base/stop.h"
#include "keys.h"
#include "listings.h"
#include "server/lines/node.h"
#include "server/rest/capture.h"
#include "steps.h"

namespace gateway {

std::atomic<bool> verbose{true};

Console::Console(std::shared_ptr<server::Server> s, Settings settings)
    : s_(std::move(s)), settings_(std::move(settings)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        // Without a way to wake it the console could not be stopped: run none.
        base::plog(fmt::format("console: can't start: {}", std::strerror(errno)));
        ended_.set();
        return;
    }
    thread_ = base::Thread("console", [this] { run(); });
}

Console::~Console() {
    if (wake_[1] >= 0) {
        char b = 0;
        while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void Console::run() {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{settings_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) break;
        ssize_t n = ::read(settings_.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of input, or it failed
        // Every byte of a multi-byte character is above 0x7F: none is a command.
        for (ssize_t i = 0; i < n; ++i) act(buf[i]);
    }
    ended_.set();
}

void Console::act(char c) {
    server::Server& s = *s_;
    switch (consoleAction(c)) {
        case ConsoleAction::Help:
            base::out(helpText());
            break;
        case ConsoleAction::Quit:
            if (settings_.quit)
                settings_.quit();
            else
                base::stopProcess("", 0);
            break;
        case ConsoleAction::VerboseOn:
            verbose = true;
            setHciVerbose(true);
            base::out(kVerboseOnText);
            break;
        case ConsoleAction::VerboseOff:
            verbose = false;
            setHciVerbose(false);
            base::out(kVerboseOffText);
            break;
        case ConsoleAction::WriteConfig: {
            server::Mqtt mqtt;
            std::string doc = configDocument(settings_.cfg, s, &mqtt);
            if (base::Error err = writeConfigFile(settings_.file, doc, configFileMode(settings_.cfg, mqtt))) {
                base::plog(fmt::format("Configfile: {}", err.text()));
            } else {
                {
                    std::lock_guard lk(s.Lock);
                    s.MqttInFile = mqtt;
                }
                base::out(configWrittenText());
            }
            break;
        }
        case ConsoleAction::Lines: {
            static const server::RouterTable none;
            printLines(s, settings_.routers ? *settings_.routers : none, settings_.routerTimeout);
            break;
        }
        case ConsoleAction::Nodes:
            printNodes(s);
            break;
        case ConsoleAction::Routers:
            printRouters(s);
            break;
        case ConsoleAction::Test: {
            // No gateway lock: the steps take their anchor's lock, and the gateway's
            // only for the slot. They print their own failures; what ends the test
            // early goes to the log.
            if (base::Error err = server::CmdTest(s_, kTestMac, "line1", 1))
                base::plog(fmt::format("connection test: {}", err.text()));
            break;
        }
        case ConsoleAction::Captures:
            base::out(server::captureList(s));
            break;
        case ConsoleAction::None:
            break;
    }
}

}  // namespace gateway
