// The publisher against a scripted broker on loopback: enough of MQTT 3.1.1
// to answer CONNECT and PUBLISH, refuse credentials or drop the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/links/mqtt.h"
#include "server/links/mqtt_discovery.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms on the calling thread, so cond may run many times and must not change what it
// tests. The last call after the deadline catches a condition that came true during the final
// sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 25s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

struct Message {
    std::string topic, payload;
    int qos = 0;
    bool retain = false;
};

// What a client's CONNECT said about itself.
struct Hello {
    std::string clientId, willTopic, willPayload;
    bool cleanSession = false, willRetain = false;
};

class FakeBroker {
public:
    explicit FakeBroker(uint8_t connackCode = 0) : code_(connackCode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FakeBroker() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        dropClients();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connects() const { return connects_; }
    int open() const { return open_; }
    std::string lastUser() {
        std::lock_guard lk(mu_);
        return user_;
    }
    // The records; the gateway's own status topic apart.
    std::vector<Message> messages() {
        std::lock_guard lk(mu_);
        std::vector<Message> out;
        for (const auto& m : msgs_)
            if (!isStatus(m.topic)) out.push_back(m);
        return out;
    }
    std::vector<Message> statuses() {
        std::lock_guard lk(mu_);
        std::vector<Message> out;
        for (const auto& m : msgs_)
            if (isStatus(m.topic)) out.push_back(m);
        return out;
    }
    Hello hello() {
        std::lock_guard lk(mu_);
        return hello_;
    }
    // Closes every client connection from the broker's side.
    void dropClients() {
        std::lock_guard lk(mu_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stop_) {
                if (c >= 0) ::close(c);
                return;
            }
            std::lock_guard lk(mu_);
            clients_.push_back(c);
            conns_.emplace_back([this, c] { serve(c); });
        }
    }
    static bool isStatus(const std::string& t) { return t.size() >= 7 && t.compare(t.size() - 7, 7, "/status") == 0; }
    static bool readFull(int c, uint8_t* p, std::size_t n) {
        while (n) {
            ssize_t r = ::read(c, p, n);
            if (r <= 0) return false;
            p += r, n -= std::size_t(r);
        }
        return true;
    }
    void serve(int c) {
        ++open_;
        for (;;) {
            uint8_t h;
            if (!readFull(c, &h, 1)) break;
            std::size_t len = 0;
            for (int shift = 0;; shift += 7) {
                uint8_t b;
                if (!readFull(c, &b, 1)) goto done;
                len |= std::size_t(b & 0x7f) << shift;
                if (!(b & 0x80)) break;
            }
            std::vector<uint8_t> body(len);
            if (len && !readFull(c, body.data(), len)) break;
            const int type = h >> 4;
            if (type == 1) {  // CONNECT: user name present when flag 0x80 is set
                ++connects_;
                std::size_t i = 2 + body[1];  // protocol name
                const uint8_t flags = body[i + 1];
                i += 4;  // level, flags, keepalive
                auto str = [&] {
                    std::size_t n = std::size_t(body[i]) << 8 | body[i + 1];
                    std::string s(reinterpret_cast<char*>(&body[i + 2]), n);
                    i += 2 + n;
                    return s;
                };
                Hello hi;
                hi.clientId = str();
                hi.cleanSession = flags & 0x02;
                if (flags & 0x04) {
                    hi.willTopic = str();
                    hi.willPayload = str();
                    hi.willRetain = flags & 0x20;
                }
                std::lock_guard lk(mu_);
                hello_ = hi;
                if (flags & 0x80) user_ = str();
                const uint8_t ack[] = {0x20, 2, 0, code_};
                (void)!::write(c, ack, sizeof ack);
                if (code_) break;
            } else if (type == 3) {  // PUBLISH
                Message m;
                m.qos = (h >> 1) & 3;
                m.retain = h & 1;
                std::size_t n = std::size_t(body[0]) << 8 | body[1];
                m.topic.assign(reinterpret_cast<char*>(&body[2]), n);
                std::size_t i = 2 + n;
                if (m.qos) {  // PUBACK, or PUBREC for QoS 2
                    const uint8_t ack[] = {uint8_t(m.qos == 1 ? 0x40 : 0x50), 2, body[i], body[i + 1]};
                    (void)!::write(c, ack, sizeof ack);
                    i += 2;
                }
                m.payload.assign(reinterpret_cast<char*>(body.data() + i), body.size() - i);
                std::lock_guard lk(mu_);
                msgs_.push_back(std::move(m));
            } else if (type == 6) {  // PUBREL: PUBCOMP
                const uint8_t comp[] = {0x70, 2, body[0], body[1]};
                (void)!::write(c, comp, sizeof comp);
            } else if (type == 12) {  // PINGREQ
                const uint8_t resp[] = {0xd0, 0};
                (void)!::write(c, resp, sizeof resp);
            } else if (type == 14) {  // DISCONNECT
                break;
            }
        }
    done:
        {
            std::lock_guard lk(mu_);
            clients_.erase(std::find(clients_.begin(), clients_.end(), c));
        }
        ::close(c);
        --open_;
    }

    uint8_t code_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0}, open_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> conns_;
    std::vector<Message> msgs_;
    std::string user_;
    Hello hello_;
};

// Log lines, kept for the test to read.
struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this Log, so the Log must outlive the publisher.
    // The tests declare it first for that reason. The mutex allows logging from another thread
    // while the test reads.
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view t) {
            std::lock_guard lk(mu);
            lines.emplace_back(t);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return lines;
    }
    // Counts lines containing word, not occurrences, on a copy so the search runs without the
    // lock.
    int count(std::string_view word) {
        auto l = all();
        return int(std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(word) != s.npos; }));
    }
};

MqttOptions fastOptions(Log& log, std::size_t capacity = 1024) {
    MqttOptions o;
    o.queueCapacity = capacity;
    o.retryMin = 5ms;
    o.retryMax = 40ms;
    o.connectTimeout = 5s;
    o.log = log.sink();
    o.link.statsInterval = 0;  // the figures have a test of their own
    return o;
}

Mqtt settings(int port, int qos = 0, std::string user = "", std::string pw = "") {
    // Filled by position, so the order must match the members of Mqtt: the password comes second
    // and the user last, unlike the parameters.
    return Mqtt{true, std::move(pw), port, qos, "BLE", "127.0.0.1", std::move(user)};
}

// n must be a single digit to keep the address well formed: 5 gives d0:07:00:00:00:05, RSSI -45
// and Tag5.
ble::AdvValues tag(int n) {
    ble::AdvValues v;
    v.Addr = "d0:07:00:00:00:0" + std::to_string(n);
    v.RSSI = -40 - n;
    v.Connectable = true;
    v.LocalName = "Tag" + std::to_string(n);
    v.ManufacturerData = {0x59, 0x00, uint8_t(n)};
    return v;
}

void offerTags(MqttPublisher& p, int first, int count, std::string_view line = "line1", int anchor = 3) {
    for (int n = first; n < first + count; ++n) {
        // Tags repeat every ten records, while the timestamp keeps growing with n.
        auto v = tag(n % 10);
        p.offer(ScanEvent{1700000000000 + n, line, anchor, v});
    }
}

// A port nothing listens on: bound, then closed.
int closedPort() {
    FakeBroker b;
    return b.port();
}

TEST(MqttPublisher, PublishesTopicAndPayloadAtEachQos) {
    for (int qos : {0, 1, 2}) {
        SCOPED_TRACE(qos);
        FakeBroker broker;
        Log log;
        auto p = std::make_shared<MqttPublisher>(fastOptions(log));
        p->apply(settings(broker.port(), qos));
        ASSERT_TRUE(eventually([&] { return p->stats().connected.load(); }));
        // Anchors 9 and 10: the identifier's number gets two digits.
        auto v = tag(5);
        p->offer(ScanEvent{1797448042636, "line2", 9, v});
        p->offer(ScanEvent{1797448042637, "line2", 10, v});
        // The broker's list and the publisher's counter change on different threads, so both are
        // waited for.
        ASSERT_TRUE(eventually([&] { return broker.messages().size() == 2 && p->stats().published.load() == 2; }));
        auto msgs = broker.messages();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].topic, "BLE/line2-09/d0:07:00:00:00:05");
        EXPECT_EQ(msgs[1].topic, "BLE/line2-10/d0:07:00:00:00:05");
        EXPECT_EQ(msgs[0].qos, qos);
        std::string want;
        // The expected text comes from the same serializer, so this checks that the payload
        // arrives unchanged, not the JSON format itself.
        appendScanJson(want, ScanEvent{1797448042636, "line2", 9, v});
        EXPECT_EQ(msgs[0].payload, want);
        EXPECT_EQ(p->stats().dropped.load(), 0u);
        EXPECT_EQ(log.count("publishing to the broker at 127.0.0.1:" + std::to_string(broker.port())), 1);
    }
}

TEST(MqttPublisher, QueueFullDropsAndCountsWithoutWaiting) {
    Log log;
    auto o = fastOptions(log, 4);
    o.retryMin = o.retryMax = 1h;  // one attempt, then the records wait
    auto p = std::make_shared<MqttPublisher>(o);
    p->apply(settings(closedPort()));
    offerTags(*p, 0, 10);
    // Ten records against a capacity of 4: four stay queued and six are dropped. There is no wait
    // here, so offer() must have settled each record by the time it returns.
    EXPECT_EQ(p->queued(), 4u);
    EXPECT_EQ(p->stats().dropped.load(), 6u);
    EXPECT_FALSE(p->stats().connected.load());
    ASSERT_TRUE(eventually([&] { return log.count("can't connect to the broker") == 1; }));
}

TEST(MqttPublisher, DisabledTakesNothing) {
    Log log;
    auto p = std::make_shared<MqttPublisher>(fastOptions(log));
    offerTags(*p, 0, 3);  // never enabled
    auto s = settings(closedPort());
    s.Enabled = false;
    p->apply(s);
    offerTags(*p, 0, 3);
    EXPECT_EQ(p->queued(), 0u);
    // Records offered while disabled are ignored, not counted as dropped.
    EXPECT_EQ(p->stats().dropped.load(), 0u);
    EXPECT_TRUE(log.all().empty());
}

TEST(MqttPublisher, RefusedCredentialsReportedOnceAndPasswordNeverLogged) {
    FakeBroker broker(5);  // not authorised
    Log log;
    auto p = std::make_shared<MqttPublisher>(fastOptions(log));
    p->apply(settings(broker.port(), 0, "gw", "s3cret-pw"));
    // Several attempts, all refused, one line.
    ASSERT_TRUE(eventually([&] { return broker.connects() >= 5; }));
    EXPECT_EQ(broker.lastUser(), "gw");
    EXPECT_FALSE(p->stats().connected.load());
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused the credentials of user \"gw\""), std::string::npos) << lines[0];
    // Searches for just the start of the password, so a truncated one in the log fails too.
    for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(MqttPublisher, LostBrokerReportedOnceThenBackAndFlowing) {
    FakeBroker broker;
    Log log;
    auto p = std::make_shared<MqttPublisher>(fastOptions(log));
    p->apply(settings(broker.port()));
    ASSERT_TRUE(eventually([&] { return p->stats().connected.load(); }));
    offerTags(*p, 0, 3);
    // All three must arrive before the connection is cut, or the totals below could depend on what
    // was in flight.
    ASSERT_TRUE(eventually([&] { return broker.messages().size() == 3; }));

    broker.dropClients();
    // connected alone could still be true from the old connection; the second CONNECT shows that a
    // new one was made.
    ASSERT_TRUE(eventually([&] { return broker.connects() >= 2 && p->stats().connected.load(); }));
    EXPECT_EQ(log.count("lost the broker"), 1);
    EXPECT_EQ(log.count("is back"), 1);
    offerTags(*p, 3, 3);
    ASSERT_TRUE(eventually([&] { return broker.messages().size() == 6; }));
    EXPECT_EQ(p->stats().published.load(), 6u);
}

TEST(MqttPublisher, SettingsSwitchBrokerThenStop) {
    FakeBroker a, b;
    Log log;
    auto p = std::make_shared<MqttPublisher>(fastOptions(log));
    p->apply(settings(a.port()));
    ASSERT_TRUE(eventually([&] { return p->stats().connected.load(); }));
    offerTags(*p, 0, 2);
    ASSERT_TRUE(eventually([&] { return a.messages().size() == 2; }));

    auto s = settings(b.port());
    s.Topic = "gw/";  // one separator, not two
    p->apply(s);
    // Again connected could still refer to the first broker, so the test also waits for that one
    // to close and for the second to see its CONNECT.
    ASSERT_TRUE(eventually([&] { return a.open() == 0 && b.connects() == 1 && p->stats().connected.load(); }));
    offerTags(*p, 2, 2);
    ASSERT_TRUE(eventually([&] { return b.messages().size() == 2; }));
    EXPECT_EQ(b.messages()[0].topic, "gw/line1-03/d0:07:00:00:00:02");
    EXPECT_EQ(a.messages().size(), 2u);

    s.Enabled = false;
    p->apply(s);
    ASSERT_TRUE(eventually([&] { return b.open() == 0 && !p->stats().connected.load(); }));
    offerTags(*p, 4, 2);
    EXPECT_EQ(p->queued(), 0u);
    EXPECT_EQ(log.count("publishing stopped"), 1);
    // Two records through each broker; the pair offered after the stop adds nothing.
    EXPECT_EQ(p->stats().published.load(), 4u);
}

TEST(MqttPublisher, StableIdentityLastWillAndRetainedStatus) {
    FakeBroker a, b;
    Log log;
    MqttOptions o = fastOptions(log);
    o.link.gateway = "hall/1";  // a topic separator in the name would split the topic
    o.link.cleanSession = false;
    auto p = std::make_shared<MqttPublisher>(o);
    p->apply(settings(a.port()));
    ASSERT_TRUE(eventually([&] { return a.statuses().size() == 1 && p->stats().connected.load(); }));
    const Hello hi = a.hello();
    EXPECT_EQ(hi.clientId, "tavik-hall_1");
    EXPECT_FALSE(hi.cleanSession);
    EXPECT_EQ(hi.willTopic, "BLE/hall_1/status");
    EXPECT_EQ(hi.willPayload, "offline");
    EXPECT_TRUE(hi.willRetain);
    Message up = a.statuses()[0];
    EXPECT_EQ(up.topic, "BLE/hall_1/status");
    EXPECT_EQ(up.payload, "online");
    EXPECT_TRUE(up.retain);
    EXPECT_EQ(up.qos, 1);
    offerTags(*p, 0, 2);
    ASSERT_TRUE(eventually([&] { return a.messages().size() == 2 && p->stats().published.load() == 2; }));
    EXPECT_FALSE(a.messages()[0].retain);

    // Leaving a broker politely cancels the will, so "offline" is said first.
    p->apply(settings(b.port()));
    ASSERT_TRUE(eventually([&] { return b.statuses().size() == 1 && a.open() == 0; }));
    ASSERT_EQ(a.statuses().size(), 2u);
    EXPECT_EQ(a.statuses()[1].payload, "offline");
    EXPECT_TRUE(a.statuses()[1].retain);
    EXPECT_EQ(b.hello().clientId, "tavik-hall_1");  // the same id at every connect
    p->stop();
    EXPECT_EQ(p->stats().published.load(), 2u);  // statuses are not records
}

TEST(MqttDiscovery, OneSensorPerNumberWithItsClassAndUnitPlusRssiAndAnchor) {
    DiscoveryContext c;
    c.stateTopic = "BLE/node/d0:0d:00:00:00:05";
    c.availabilityTopic = "BLE/gw1/status";
    const std::string body =
        R"("MAC":"d0:0d:00:00:00:05","Name":"","Connectable":false,"ManufactorData":"","Services":[],)"
        R"("ServiceData":[],"Decoded":{"Format":"bthome","temperature":21.3,"temperature_2":3.5,"packet":7,)"
        R"("door":true,"moisture_detected":false,"generic":true,"text":"hi"})";
    auto got = discoveryConfigs(c, "d0:0d:00:00:00:05", body);
    std::map<std::string, Json> by;
    for (auto& [topic, payload] : got) by[topic] = Json::parse(payload);
    const std::string at = "homeassistant/sensor/tavik_d00d00000005/";
    const std::string bin = "homeassistant/binary_sensor/tavik_d00d00000005/";
    // temperature, temperature_2, packet, text, rssi, anchor; door, moisture_detected, generic
    ASSERT_EQ(by.size(), 9u);
    // On/off values are binary sensors, in the class of their name where there is one.
    for (auto [key, cls] : {std::pair{"door", "door"}, {"moisture_detected", "moisture"}, {"generic", ""}}) {
        const Json& b = by.at(bin + key + "/config");
        EXPECT_EQ(b["value_template"], std::string("{{ 'ON' if value_json.Decoded.") + key + " else 'OFF' }}");
        EXPECT_EQ(b["payload_on"], "ON");
        EXPECT_EQ(b["payload_off"], "OFF");
        EXPECT_EQ(b.value("device_class", ""), cls) << key;
        EXPECT_FALSE(b.contains("unit_of_measurement"));
    }
    // A text is a sensor with neither class nor unit.
    const Json& text = by.at(at + "text/config");
    EXPECT_EQ(text["value_template"], "{{ value_json.Decoded.text }}");
    EXPECT_FALSE(text.contains("device_class") || text.contains("unit_of_measurement") || text.contains("state_class"));
    // BTHome's power is watts, a beacon's its transmit power.
    auto power = [&](const char* format) {
        auto cs = discoveryConfigs(c, "d0:0d:00:00:00:07",
                                   std::string(R"("MAC":"d0:0d:00:00:00:07","Decoded":{"Format":")") + format +
                                       R"(","power":-20})");
        for (auto& [topic, payload] : cs)
            if (topic.ends_with("/power/config")) return Json::parse(payload).value("unit_of_measurement", "");
        return std::string("none");
    };
    EXPECT_EQ(power("bthome"), "W");
    EXPECT_EQ(power("eddystone-url"), "dBm");
    EXPECT_EQ(power("ibeacon"), "dBm");
    const Json& t = by.at(at + "temperature/config");
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(t["value_template"], "{{ value_json.Decoded.temperature }}");
    EXPECT_EQ(t["state_topic"], c.stateTopic);
    EXPECT_EQ(t["availability_topic"], c.availabilityTopic);
    EXPECT_EQ(t["unique_id"], "tavik_d00d00000005_temperature");
    EXPECT_EQ(t["device"]["identifiers"], Json::array({"tavik_d00d00000005"}));
    EXPECT_EQ(t["device"]["name"], "d0:0d:00:00:00:05");  // no name advertised
    EXPECT_EQ(t["device"]["model"], "bthome");
    EXPECT_EQ(by.at(at + "temperature_2/config")["device_class"], "temperature");
    EXPECT_FALSE(by.at(at + "packet/config").contains("device_class"));
    EXPECT_FALSE(by.at(at + "packet/config").contains("state_class"));
    const Json& r = by.at(at + "rssi/config");
    EXPECT_EQ(r["entity_category"], "diagnostic");
    EXPECT_EQ(r["unit_of_measurement"], "dBm");
    EXPECT_EQ(r["value_template"], "{{ value_json.Anchors[0].RSSI }}");
    EXPECT_EQ(by.at(at + "anchor/config")["value_template"], "{{ value_json.Anchors[0].AnchorID }}");

    // A node without decoded values still gets its diagnostic sensors; a body that is not JSON gets none.
    EXPECT_EQ(discoveryConfigs(c, "d0:0d:00:00:00:06", R"("MAC":"d0:0d:00:00:00:06","Name":"Tag")").size(), 2u);
    EXPECT_TRUE(discoveryConfigs(c, "x", R"("MAC":)").empty());
}

TEST(MqttDiscovery, TheGatewayAsADeviceWithItsFiguresAndUnitStates) {
    GatewayDiscovery g;
    g.gateway = "hall";
    g.statsTopic = "BLE/hall/stats";
    g.availabilityTopic = "BLE/hall/status";
    std::map<std::string, Json> by;
    for (auto& [topic, payload] : gatewayConfigs(g)) by[topic] = Json::parse(payload);
    auto [unitTopic, unitPayload] = unitConfig(g, "line1-03", "BLE/hall/line1-03/status");
    by[unitTopic] = Json::parse(unitPayload);
    const std::string at = "homeassistant/sensor/tavik_gw_hall/";
    ASSERT_EQ(by.size(), 3u);
    const Json& rate = by.at(at + "records_per_second/config");
    EXPECT_EQ(rate["value_template"], "{{ value_json.RecordsPerSecond }}");
    EXPECT_EQ(rate["state_topic"], g.statsTopic);
    const Json& age = by.at(at + "last_report_age/config");
    EXPECT_EQ(age["value_template"], "{{ value_json.LastReportAge }}");
    EXPECT_EQ((std::pair{age["device_class"], age["unit_of_measurement"]}), (std::pair{Json("duration"), Json("s")}));
    const Json& unit = by.at(at + "line1-03_state/config");
    EXPECT_EQ(unit["state_topic"], "BLE/hall/line1-03/status");
    EXPECT_FALSE(unit.contains("value_template"));  // the payload is the state
    EXPECT_EQ(unit["entity_category"], "diagnostic");
    for (const auto& [topic, c] : by) {
        EXPECT_EQ(c["device"]["identifiers"], Json::array({"tavik_gw_hall"})) << topic;
        EXPECT_EQ(c["availability_topic"], g.availabilityTopic) << topic;
    }
    EXPECT_NE(rate["unique_id"], age["unique_id"]);
}

TEST(UnitStates, ChangesInOrderOnlyWhenTheStateChangesAndEveryStateWhenFarBehind) {
    UnitStates u;
    int woken = 0;
    u.watch([&] { ++woken; });
    uint64_t seq = 0;
    EXPECT_TRUE(u.since(0, seq).empty());
    u.set("line1", 0, UnitState::Recovering);
    u.set("line1", 1, UnitState::Recovering);
    u.set("line1", 1, UnitState::Recovering);  // no change
    u.set("line1", 1, UnitState::Online);
    u.set("line1", 0, UnitState::Online);
    EXPECT_EQ(woken, 4);
    auto all = u.since(0, seq);  // the current states, in the order they were set
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ((std::pair{all[0].anchor, all[0].state}), (std::pair{1, UnitState::Online}));
    EXPECT_EQ((std::pair{all[1].anchor, all[1].state}), (std::pair{0, UnitState::Online}));
    EXPECT_EQ(seq, 4u);
    auto after = u.since(1, seq);  // every change after the first, the one in between too
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].state, UnitState::Recovering);
    EXPECT_EQ(after[1].state, UnitState::Online);
    EXPECT_TRUE(u.since(4, seq).empty());

    // A reader further behind than the log reaches gets each unit once.
    for (std::size_t i = 0; i < UnitStates::kLogSize + 1; ++i)
        u.set("line2", 1, i % 2 ? UnitState::Lost : UnitState::Recovering);
    auto late = u.since(3, seq);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(late.back().line, "line2");
    EXPECT_EQ(late.back().state, UnitState::Recovering);
    // One just inside it gets the changes.
    EXPECT_EQ(u.since(seq - UnitStates::kLogSize, seq).size(), UnitStates::kLogSize);
    EXPECT_EQ(unitStateText(UnitState::Recovering), "recovering");
}

TEST(MqttPublisher, UnitStatesRetainedAtEachChangeAndLostOnGoodbye) {
    FakeBroker a;
    Log log;
    UnitStates units;
    units.set("line1", 0, UnitState::Online);
    units.set("line1", 9, UnitState::Online);
    MqttOptions o = fastOptions(log);
    o.link.gateway = "hall";
    o.units = &units;
    auto p = std::make_shared<MqttPublisher>(o);
    p->apply(settings(a.port()));
    // What was known before the connection comes at once.
    ASSERT_TRUE(eventually([&] { return a.statuses().size() == 3; }));
    auto st = a.statuses();
    EXPECT_EQ(st[0].topic, "BLE/hall/status");
    EXPECT_EQ(st[1].topic, "BLE/hall/line1/status");
    EXPECT_EQ(st[2].topic, "BLE/hall/line1-09/status");
    for (const Message& m : st) EXPECT_TRUE(m.retain && m.qos == 1 && m.payload == "online") << m.topic;
    units.set("line1", 10, UnitState::Recovering);
    units.set("line1", 10, UnitState::Online);
    units.set("line1", 9, UnitState::Lost);
    ASSERT_TRUE(eventually([&] { return a.statuses().size() == 6; }));
    st = a.statuses();
    EXPECT_EQ((std::pair{st[3].topic, st[3].payload}), (std::pair{std::string("BLE/hall/line1-10/status"),
                                                                   std::string("recovering")}));
    EXPECT_EQ(st[4].payload, "online");
    EXPECT_EQ((std::pair{st[5].topic, st[5].payload}), (std::pair{std::string("BLE/hall/line1-09/status"),
                                                                   std::string("lost")}));
    EXPECT_TRUE(a.messages().empty());  // none of it counts as records
    p->stop();
    st = a.statuses();
    ASSERT_EQ(st.size(), 10u);
    for (std::size_t i = 6; i < 9; ++i) EXPECT_EQ(st[i].payload, "lost") << st[i].topic;
    EXPECT_EQ((std::pair{st[9].topic, st[9].payload}), (std::pair{std::string("BLE/hall/status"),
                                                                   std::string("offline")}));
    EXPECT_EQ(p->stats().published.load(), 0u);
}

TEST(MqttPublisher, GatewayFiguresEveryInterval) {
    FakeBroker a;
    Log log;
    MqttOptions o = fastOptions(log);
    o.link.gateway = "hall";
    o.link.statsInterval = 1;
    auto p = std::make_shared<MqttPublisher>(o);
    p->apply(settings(a.port()));
    ASSERT_TRUE(eventually([&] { return p->stats().connected.load(); }));
    auto figures = [&] {
        std::vector<Json> out;
        for (const Message& m : a.messages())
            if (m.topic == "BLE/hall/stats") out.push_back(Json::parse(m.payload));
        return out;
    };
    offerTags(*p, 0, 50);
    ASSERT_TRUE(eventually([&] { return figures().size() >= 2; }));
    const Json f = figures()[0];
    EXPECT_EQ(f["Records"], 50);
    EXPECT_GT(f["RecordsPerSecond"].get<double>(), 0.0);
    EXPECT_GE(f["LastReportAge"].get<double>(), 0.0);
    EXPECT_EQ(figures()[1]["RecordsPerSecond"], 0.0);  // nothing offered since
    p->stop();
}

TEST(MqttPublisher, TlsFromTheUrlThePortOrTheSetting) {
    struct Case {
        const char* url;
        int port;
        bool setting, tls;
        const char* host;
    } cases[] = {
        {"127.0.0.1", 1883, false, false, "127.0.0.1"},
        {"mqtt://broker/", 1883, false, false, "broker"},
        {"mqtts://broker", 1883, false, true, "broker"},
        {"ssl://broker", 1884, false, true, "broker"},
        {"broker", 8883, false, true, "broker"},
        {"tcp://broker", 1883, true, true, "broker"},
    };
    for (const auto& c : cases) {
        MqttLink l;
        l.tls = c.setting;
        EXPECT_EQ(brokerTls(c.url, c.port, l), c.tls) << c.url << " " << c.port;
        EXPECT_EQ(brokerHost(c.url), c.host) << c.url;
    }
}

TEST(MqttPublisher, UnreadableCertificateFileReportedOnceAndNothingPublished) {
    FakeBroker broker;
    Log log;
    MqttOptions o = fastOptions(log);
    o.link.tls = true;
    o.link.caFile = "/nonexistent/ca.pem";
    auto p = std::make_shared<MqttPublisher>(o);
    p->apply(settings(broker.port()));
    ASSERT_TRUE(eventually([&] { return log.count("can't read /nonexistent/ca.pem") == 1; }));
    std::this_thread::sleep_for(100ms);  // several retries meanwhile, none logged, none reaching the broker
    EXPECT_EQ(log.count("MQTT:"), 1);
    EXPECT_EQ(broker.connects(), 0);
}

// The scan path offers from one thread while settings change on another
// and the broker comes and goes: every record is published or dropped.
TEST(MqttPublisher, EveryRecordPublishedOrDroppedUnderChurn) {
    FakeBroker broker;
    Log log;
    auto p = std::make_shared<MqttPublisher>(fastOptions(log, 64));
    p->apply(settings(broker.port()));
    std::atomic<bool> done{false};
    constexpr int kRecords = 20000;
    std::thread scan([&] {
        offerTags(*p, 0, kRecords);
        done = true;
    });
    // Each pass applies settings with QoS alternating between 0 and 1, and every third pass,
    // starting with the first, also cuts the connections.
    for (int i = 0; !done; ++i) {
        if (i % 3 == 0) broker.dropClients();
        auto s = settings(broker.port(), i % 2);
        p->apply(s);
        std::this_thread::sleep_for(2ms);
    }
    // Joined before the publisher is disabled: records offered afterwards would count as neither
    // published nor dropped, and the sum would fall short of kRecords.
    scan.join();
    auto s = settings(broker.port());
    s.Enabled = false;
    p->apply(s);  // what is still queued is dropped
    ASSERT_TRUE(eventually([&] {
        return p->queued() == 0 && !p->stats().connected.load() &&
               p->stats().published.load() + p->stats().dropped.load() == kRecords;
    })) << p->stats().published.load() << " + " << p->stats().dropped.load();
}

TEST(MqttPublisher, SubscribesToTheScanFeedOnlyWhileEnabled) {
    FakeBroker broker;
    Log log;
    auto o = fastOptions(log);
    ScanFeed feed;
    o.scanFeed = &feed;
    auto p = std::make_shared<MqttPublisher>(o);
    EXPECT_TRUE(feed.empty());
    p->apply(settings(broker.port()));
    EXPECT_FALSE(feed.empty());
    auto v = tag(1);
    feed.publish(ScanEvent{1, "line1", 1, v});
    ASSERT_TRUE(eventually([&] { return broker.messages().size() == 1; }));
    auto s = settings(broker.port());
    s.Enabled = false;
    p->apply(s);
    EXPECT_TRUE(feed.empty());
}

}  // namespace
}  // namespace server
