#include "server/state/server.h"

#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "base/text.h"

namespace server {

std::string anchorLongID(std::string_view line, int number) { return base::anchorLongID(line, number); }

std::string anchorShortID(std::string_view line, int number) { return fmt::format("{}-{}", line, number); }

AnchorRef splitAnchorID(std::string_view id) {
    AnchorRef ref;
    auto cut = id.find('-');
    std::string_view name = id.substr(0, cut);
    ref.line = base::lower(name);
    if (cut == std::string_view::npos) return ref;

    std::string_view num = id.substr(cut + 1);
    num = num.substr(0, num.find('-'));
    if (num.empty()) return ref;
    long long n = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return ref;
        n = n * 10 + (c - '0');
        // Anything this large names no anchor; stop before it can overflow.
        if (n > 1'000'000'000) return ref;
    }
    ref.number = static_cast<int>(n);
    return ref;
}

base::Result<AnchorRef> Server::getAnchor(std::string_view anchorID) const {
    AnchorRef ref = splitAnchorID(anchorID);
    auto it = Lines.find(ref.line);
    if (it == Lines.end() || !it->second) return base::Error(fmt::format("{} doesn't exist", ref.line));
    if (ref.number < 1 || ref.number > it->second->Anchors)
        return base::Error(fmt::format("{} has no node: {}", ref.line, ref.number));
    return ref;
}

base::Result<anchor*> Server::slot(const std::string& line, int number) {
    auto it = lineEntries.find(line);
    if (it == lineEntries.end()) return base::Error(fmt::format("{} doesn't exist", line));
    if (number < 1 || number > kMaxAnchors) return base::Error(fmt::format("{} has no node: {}", line, number));
    return &it->second.anchors[static_cast<std::size_t>(number - 1)];
}

Server::~Server() { radioTasks->stop(); }

std::shared_ptr<Server> NewServer() {
    auto s = std::make_shared<Server>();
    s->Mqtt = std::make_shared<server::Mqtt>();
    s->Mqtt->Enabled = false;
    s->Mqtt->Url = kMqttDefaultHost;
    s->Mqtt->Port = kMqttDefaultPort;
    s->Mqtt->Topic = kMqttDefaultTopic;
    s->Mqtt->Qos = 0;
    s->MqttInFile = *s->Mqtt;
    return s;
}

bool lockBefore(Server& s, std::unique_lock<std::mutex>& lk, base::TimePoint deadline) {
    lk = std::unique_lock(s.Lock, std::defer_lock);
    while (!lk.try_lock()) {
        if (base::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace server
