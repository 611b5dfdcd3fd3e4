// The state of each line and anchor as its keeper sees it (online,
// recovering, lost), kept with a short log of the changes, for links that
// publish it (MQTT's status topics). Setting a state never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

enum class UnitState : uint8_t { Online, Recovering, Lost };

// "online", "recovering", "lost"
std::string_view unitStateText(UnitState s);

struct UnitChange {
    std::string line;
    int anchor = 0;  // 0: the line itself
    UnitState state = UnitState::Lost;
    uint64_t seq = 0;  // 1 for the first change, one more for each after it
};

class UnitStates {
public:
    // The log keeps this many changes; a reader further behind gets the
    // current state of every unit instead.
    static constexpr std::size_t kLogSize = 1024;

    // A change only when the state differs from the last one set.
    void set(const std::string& line, int anchor, UnitState s);

    // Changes after `seq` in order (every unit's current state when the log
    // no longer reaches back that far, or with `seq` 0); `latest` gets the
    // last change's seq.
    std::vector<UnitChange> since(uint64_t seq, uint64_t& latest) const;

    // Called under the table's lock after each change: it must neither wait
    // nor take a lock of its own that is held while calling into this table.
    int watch(std::function<void()> f);
    void unwatch(int id);

private:
    mutable std::mutex mu_;  // a leaf but for the watchers' own
    std::map<std::pair<std::string, int>, UnitChange> now_;
    std::deque<UnitChange> log_;
    uint64_t seq_ = 0;
    int nextWatch_ = 0;
    std::vector<std::pair<int, std::function<void()>>> watchers_;
};

}  // namespace server
