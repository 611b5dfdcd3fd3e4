// Node connections against simulated bridges: ATT read round trips, a long
// value by Read Blob, memory per open link, and connect-read-disconnect
// cycles on several anchors while 20 others scan a flood whose reports carry
// their send time.
//
//   conn_bench [seconds per window]
//
// The gateway's lines, anchors and node commands run in this process, the
// bridges in a child. The commands and the simulator print their steps on
// standard output; that goes to /dev/null, the figures to the original one.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ble/att/client.h"
#include "ble/client.h"
#include "ble/default_device.h"
#include "ble/device/device.h"
#include "ble/gatt/client.h"
#include "ble/hci/conn.h"
#include "ble/uuid.h"
#include "bridge.h"
#include "controller_setup.h"
#include "scenario.h"
#include "server/lines/cmd.h"
#include "server/lines/line.h"
#include "server/lines/node.h"
#include "server/state/server.h"
#include "server/scan/tcpserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Starts as stdout so that say and die work before main swaps in a stream on a duplicate of the
// original descriptor 1.
FILE* figures = stdout;

template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
    fmt::print(figures, f, std::forward<A>(a)...);
    // Flushed on each call because die and the bridges' child leave through _Exit, which writes
    // out no stdio buffers.
    std::fflush(figures);
}

[[noreturn]] void die(const std::string& what) {
    say("conn_bench: {}\n", what);
    // Ends the process without running destructors, so no running thread is joined. The parent's
    // end of the stop pipe closes with it, which also ends the child in Bridges.
    std::_Exit(1);
}

constexpr int kConnAnchors = 4, kScanAnchors = 20;
constexpr int kLinksPerAnchor = 32;  // the simulated controller's cap
constexpr int kMemAnchors = 2;
constexpr double kFloodPerAnchor = 1000;
const std::string kNode = "c1:00:00:00:00:01";
const char* kLongUUID = "7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69";
// The simulated controller's defaults, which pace every ATT exchange.
const char* kController = "LE buffers 27 B x 8, sent packets completed after 10 ms";

// Line 1: the anchors that connect, with a node serving a short name at
// handle 3 and a 512-byte value, and the nodes the memory figure links to.
std::string connScenario() {
    std::string s = fmt::format(R"(anchors: {}
controller:
  le_acl: {{length: 27, count: 8}}
nodes:
  - address: {}
    random: true
    interval_ms: 1000
    gatt:
      - uuid: "1800"
        characteristics: [{{uuid: 2a00, value: Bench-1}}]
      - uuid: 7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69
        characteristics: [{{uuid: {}, size: 512}}]
)",
                                kConnAnchors, kNode, kLongUUID);
    // One node more than an anchor can link to: i runs from 0 to 32, giving last bytes 00 to 20 in
    // hex. The extra node serves the over-the-cap attempt in memoryPerConnection. The address text
    // must match memberMac.
    for (int i = 0; i < kLinksPerAnchor + 1; ++i)
        s += fmt::format("  - {{address: c2:00:00:00:00:{:02x}, random: true, interval_ms: 1000}}\n", i);
    return s;
}

// Line 2: anchors that only scan; each floods numbered reports.
std::string scanScenario() {
    return fmt::format("anchors: {}\nflood: {{rate: {}, per_event: 1}}\n", kScanAnchors, kFloodPerAnchor);
}

sim::Scenario scenario(const std::string& text) {
    auto r = sim::parseScenario(text);
    if (!r) die(r.error().text());
    // Port 0 leaves the choice to the system, so Bridges asks each bridge for its port after
    // start().
    r->tcpPort = 0;
    r->udpPort = -1;
    return *r;
}

std::string memberMac(int i) {
    return fmt::format("c2:00:00:00:00:{:02x}", i);
}

// Wall-clock time, since the send times it is compared with are stamped in another process.
// Durations measured within this process use the steady Clock instead.
int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts the caller's vector in place, which windowText relies on. The index is size times q,
// rounded down and capped at the last element: with 10 values, 0.5 picks index 5 and 0.99 picks
// index 9, the largest. An empty vector gives zero.
template <class T>
T quantile(std::vector<T>& v, double q) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * q))];
}

// The two simulated bridges run in a child process, so that the memory
// figures are the gateway's alone; it ends when the parent closes `stop`.
struct Bridges {
    int connPort = -1, scanPort = -1;
    pid_t pid = -1;
    // Write end of a pipe that never carries data. Closing it is the signal.
    int stop = -1;

    // Forks, so it has to run before this process starts the gateway's threads: a child gets only
    // the forking thread, and locks held by others would stay locked in it.
    Bridges() {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) die("pipe");
        pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            {
                // The bridges live in an inner scope so that their destructors run before _Exit,
                // which would skip them.
                sim::Bridge conn(scenario(connScenario()), sim::findModel("controller"));
                sim::Bridge scan(scenario(scanScenario()), sim::findModel("controller"));
                if (auto e = conn.start()) die(e.text());
                if (auto e = scan.start()) die(e.text());
                // Sent only after both bridges have started, so the parent's blocking read doubles
                // as the wait for them to be ready.
                const int ports[2] = {conn.tcpPort(), scan.tcpPort()};
                if (::write(up[1], ports, sizeof ports) != sizeof ports) std::_Exit(1);
                // Blocks until the parent's write end closes, whether through ~Bridges or because
                // the parent process ended.
                char c;
                while (::read(down[0], &c, 1) > 0) {
                }
            }
            // Leaves here so that the child never returns into main and runs the benchmark a
            // second time.
            std::_Exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        stop = down[1];
        int ports[2];
        // The parent has closed its own copy of the write end, so a child that exits early causes
        // end of file here and not an endless wait.
        if (::read(up[0], ports, sizeof ports) != sizeof ports) die("the bridges did not start");
        ::close(up[0]);
        connPort = ports[0], scanPort = ports[1];
    }
    // The pipe must close before the wait: the child ends only on end of file, so the other order
    // would hang.
    ~Bridges() {
        ::close(stop);
        ::waitpid(pid, nullptr, 0);
    }
};

// The gateway with line1 (connecting anchors) and line2 (scanning anchors),
// each on a bridge of its own, set up as start-up does.
struct Gateway {
    explicit Gateway(const Bridges& b) {
        s->lineSettings.configPause = 1ms;
        s->lineSettings.replyTimeout = 2s;
        s->lineSettings.dialTimeout = 2s;
        s->lineSettings.attTimeout = 2s;
        addLine("line1", kConnAnchors, b.connPort);
        addLine("line2", kScanAnchors, b.scanPort);
        if (auto e = server::SetupLines(s)) die(e.text());
        if (auto e = server::InitLines(s)) die(e.text());
        for (auto [line, n] : {std::pair{"line1", kConnAnchors}, std::pair{"line2", kScanAnchors}})
            for (int i = 1; i <= n; ++i)
                if (!slot(line, i).device) die(fmt::format("{} anchor {} not set up", line, i));
    }
    ~Gateway() {
        for (int n = 1; n <= kScanAnchors; ++n) scanning(n, false);
        for (auto& [name, e] : s->lineEntries)
            for (auto& a : e.anchors)
                if (a.device) (void)a.device->Stop();
        s->connTasks.stop();
        ble::SetDefaultDevice(nullptr);
    }
    void addLine(const std::string& name, int anchors, int port) {
        auto l = std::make_shared<server::Line>();
        l->Name = name;
        l->Anchors = anchors;
        l->Enabled = true;
        l->Url = fmt::format("127.0.0.1:{}", port);
        s->Lines[name] = l;
    }
    server::anchor& slot(const std::string& line, int n) {
        return s->lineEntries[line].anchors[std::size_t(n - 1)];
    }

    // The node commands take the gateway lock, as the REST handlers do.
    base::Error connect(const std::string& mac, int n) {
        std::lock_guard lk(s->Lock);
        return server::CmdConnect(s, mac, "line1", n);
    }
    base::Error disconnect(const std::string& mac, int n) {
        std::lock_guard lk(s->Lock);
        return server::CmdDisconnect(s, mac, "line1", n);
    }
    // The lock covers one command at a time, so commands for other anchors can come between a
    // connect and its read when cycles runs several threads.
    base::Result<Bytes> read(const std::string& mac, int n, int handle = 3) {
        std::lock_guard lk(s->Lock);
        return server::cmdReadHandle(s, mac, "line1", n, handle);
    }
    // The command's result is dropped. If no scan starts at all, cyclesUnderScan notices because
    // no records arrive.
    void scanning(int n, bool on) {
        std::lock_guard lk(s->Lock);
        (void)server::CmdScan(s, on, "line2", n);
    }
    // Until the end-of-connection tasks have taken every link of anchor n
    // out of its slot.
    bool waitGone(int n) {
        const auto end = Clock::now() + 10s;
        for (;;) {
            {
                // Held only for the look at the list and released before the sleep, so that other
                // holders, such as commands on other anchors, can get in.
                std::lock_guard lk(s->Lock);
                if (slot("line1", n).clients.empty()) return true;
            }
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::shared_ptr<server::Server> s = server::NewServer();
};

// Reads the scan stream and times the flood's records: each carries its
// anchor, sequence number and send time (µs) in its manufacturer data.
class ScanClient {
public:
    // The number of latencies is also the number of records accepted in the window. Records
    // counted as reordered add no latency, and a repeated sequence number counts as reordered too.
    struct Window {
        std::vector<int64_t> latency;  // µs, sent -> read off the stream
        uint64_t lost = 0, reordered = 0;
        double seconds = 0;
    };

    explicit ScanClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            die("can't connect to the scan stream");
        // Started in the constructor body and not in the initialiser list: the mutex, map and
        // counters that run() uses are declared after t_ and would not exist yet.
        t_ = std::thread([this] { run(); });
    }
    // The shutdown wakes the thread from its blocking recv. The descriptor is closed only after
    // the join, so its number can't be reused while run() still reads from it.
    ~ScanClient() {
        ::shutdown(fd_, SHUT_RDWR);
        t_.join();
        ::close(fd_);
    }
    // Clears the counts but keeps last_, so the window's first record from a known anchor is
    // compared with the one before it.
    void begin() {
        std::lock_guard lk(mu_);
        cur_ = Window{};
        t0_ = Clock::now();
        on_ = true;
    }
    // Switches counting off and takes the results under one lock, so no record is half counted.
    // cur_ is moved from here, and begin() gives it a fresh value before it is used again.
    Window end() {
        std::lock_guard lk(mu_);
        on_ = false;
        cur_.seconds = since(t0_);
        return std::move(cur_);
    }
    // Counts flood records whether or not a window is open, so a caller can wait for the stream to
    // start before calling begin().
    uint64_t records() const { return records_.load(); }

private:
    void run() {
        std::string buf;
        char chunk[1 << 16];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            // One arrival time for the whole chunk, taken before parsing, so the time spent in
            // take() does not add to the latency. A record split over two chunks gets the time of
            // the chunk that completes it.
            const int64_t now = nowMicros();
            buf.append(chunk, std::size_t(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
                take(std::string_view(buf).substr(start, nl - start), now);
            // Keeps the unfinished last record for the next chunk to complete.
            buf.erase(0, start);
        }
    }
    // Expects a hex digit of either case: setting bit 0x20 turns 'B' into 'b', which gives 11.
    static unsigned hex(char c) { return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); }
    void take(std::string_view rec, int64_t now) {
        std::string_view f[6];
        // Takes six fields that must each end in a comma; a shorter record is ignored. Only the
        // anchor, f[1], and the manufacturer data, f[5], are used.
        for (int i = 0; i < 6; ++i) {
            auto c = rec.find(',');
            if (c == std::string_view::npos) return;
            f[i] = rec.substr(0, c);
            rec.remove_prefix(c + 1);
        }
        // ff ff, anchor, sequence (32 bits), send time (64 bits)
        if (f[5].size() != 30 || !f[5].starts_with("ffff")) return;
        // 30 hex digits make 15 bytes: 2 of prefix, 1 of anchor, 4 of sequence and 8 of time,
        // hence the offsets 3, 7 and 11 below.
        uint8_t m[15];
        for (int i = 0; i < 15; ++i) m[i] = uint8_t(hex(f[5][2 * i]) << 4 | hex(f[5][2 * i + 1]));
        // Little-endian, so bytes 01 02 00 00 give 513. Each byte is widened to unsigned before
        // its shift, or the top one could land in the sign bit of an int.
        auto le32 = [&](int o) {
            return uint32_t(m[o]) | uint32_t(m[o + 1]) << 8 | uint32_t(m[o + 2]) << 16 |
                   uint32_t(m[o + 3]) << 24;
        };
        const uint32_t seq = le32(3);
        const int64_t sent = int64_t(uint64_t(le32(7)) | uint64_t(le32(11)) << 32);
        records_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lk(mu_);
        // Sequences are followed per anchor. The first record of an anchor only sets the starting
        // point, since there is nothing to measure a gap against.
        auto [it, fresh] = last_.try_emplace(std::string(f[1]), seq);
        // Outside a window the last number is still followed, so gaps that happen between windows
        // are not charged to the next one.
        if (!on_) {
            it->second = seq;
            return;
        }
        if (!fresh) {
            // With 5 as the last number, 8 adds 2 to lost. If 6 then turns up it counts as
            // reordered, the last number stays 8, and lost is not reduced.
            if (int64_t(seq) <= int64_t(it->second)) {
                ++cur_.reordered;
                return;
            }
            cur_.lost += seq - it->second - 1;
        }
        it->second = seq;
        cur_.latency.push_back(now - sent);
    }

    int fd_ = -1;
    std::thread t_;
    std::mutex mu_;
    bool on_ = false;
    Clock::time_point t0_;
    Window cur_;
    std::map<std::string, uint32_t, std::less<>> last_;  // anchor text -> last sequence
    std::atomic<uint64_t> records_{0};
};

struct Memory {
    long resident = 0, anon = 0;  // KiB
    int threads = 0;
};

// Resident size comes from statm and the other two figures from status. A file that can't be read
// leaves its figures at 0.
Memory memoryNow() {
    Memory m;
    long pages = 0, res = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
        std::fclose(f);
    }
    // statm counts pages; with 4096-byte pages each one is 4 KiB.
    m.resident = res * (::sysconf(_SC_PAGESIZE) / 1024);
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);) {
        // Both labels are 8 characters long, hence the + 8. The conversion skips the blanks that
        // follow and stops at the unit.
        if (line.starts_with("RssAnon:")) m.anon = std::atol(line.c_str() + 8);
        if (line.starts_with("Threads:")) m.threads = std::atoi(line.c_str() + 8);
    }
    return m;
}

// Leaves its link open on purpose: readLong works on the same client and then disconnects it.
void readRoundTrips(Gateway& g, double seconds) {
    if (auto e = g.connect(kNode, 1)) die("connect: " + e.text());
    std::size_t size = 0;
    for (int i = 0; i < 20; ++i) {  // warm-up
        auto v = g.read(kNode, 1);
        if (!v) die("read: " + v.error().text());
        size = v->size();
    }
    uint64_t n = 0;
    const auto t0 = Clock::now();
    while (since(t0) < seconds) {
        auto v = g.read(kNode, 1);
        if (!v) die("read: " + v.error().text());
        ++n;
    }
    say("ATT read round trips: {:.0f} reads/s (cmdReadHandle of handle 3, {} bytes; 1 anchor, 1 link; {}; "
        "{:.0f} s)\n",
        double(n) / since(t0), size, kController, seconds);
}

void readLong(Gateway& g, double seconds) {
    // Goes straight to the client, past the gateway's commands and lock, so the figure is for the
    // client's long read alone.
    std::shared_ptr<ble::Client> c = g.slot("line1", 1).client;
    auto p = c->DiscoverProfile(false);
    if (!p) die("discovery: " + p.error().text());
    auto ch = (*p)->FindCharacteristic(*ble::ParseUUID(kLongUUID));
    if (!ch) die("no long characteristic");
    std::vector<double> ms;
    const auto t0 = Clock::now();
    // Goes on past the window until there are 100 samples, so that a short run still has enough
    // values for a p99.
    while (since(t0) < seconds || ms.size() < 100) {
        const auto t = Clock::now();
        auto v = c->ReadLongCharacteristic(ch);
        ms.push_back(since(t) * 1e3);
        if (!v) die("read blob: " + v.error().text());
        if (v->size() != 512) die(fmt::format("read blob: {} bytes", v->size()));
        // The expected value counts up and wraps after 255, so byte 256 is 0 again. The check lies
        // outside the per-read time but inside the total used for bytes/s.
        for (std::size_t i = 0; i < v->size(); ++i)
            if ((*v)[i] != uint8_t(i)) die(fmt::format("read blob: byte {} wrong", i));
    }
    const double total = since(t0);
    const std::size_t reads = ms.size();
    const int mtu = c->Conn()->TxMTU();
    say("Read Blob of 512 bytes: median {:.2f} ms, p99 {:.2f} ms per read, {:.0f} bytes/s ({} reads; ATT MTU "
        "{}; 1 link; {})\n",
        quantile(ms, 0.5), quantile(ms, 0.99), 512.0 * double(reads) / total, reads, mtu, kController);
    if (auto e = g.disconnect(kNode, 1)) die("disconnect: " + e.text());
    // Anchor 1 has to be empty before the memory figure fills it to its cap; a leftover link would
    // take one of the 32 places.
    if (!g.waitGone(1)) die("link did not end");
}

// Links to every member node from anchors 1 to kMemAnchors, one read each.
int openLinks(Gateway& g) {
    int links = 0;
    for (int n = 1; n <= kMemAnchors; ++n)
        for (int i = 0; i < kLinksPerAnchor; ++i) {
            if (auto e = g.connect(memberMac(i), n))
                die(fmt::format("connect {} on anchor {}: {}", memberMac(i), n, e.text()));
            if (auto v = g.read(memberMac(i), n); !v) die("read: " + v.error().text());
            ++links;
        }
    // A pause before the caller takes its memory reading, so that work still going on after the
    // last read can settle.
    std::this_thread::sleep_for(200ms);
    return links;
}

// Results of the disconnects are ignored because waitGone is the real check: it fails if even one
// link stays.
void closeLinks(Gateway& g) {
    for (int n = 1; n <= kMemAnchors; ++n) {
        for (int i = 0; i < kLinksPerAnchor; ++i) (void)g.disconnect(memberMac(i), n);
        if (!g.waitGone(n)) die("links did not end");
    }
    std::this_thread::sleep_for(200ms);
}

void memoryPerConnection(Gateway& g) {
    // One cycle first on each anchor used, so nothing made once per anchor counts.
    for (int n = 1; n <= kMemAnchors; ++n) {
        if (auto e = g.connect(memberMac(0), n)) die("connect: " + e.text());
        (void)g.read(memberMac(0), n);
        (void)g.disconnect(memberMac(0), n);
        if (!g.waitGone(n)) die("link did not end");
    }
    const Memory before = memoryNow();
    const int links = openLinks(g);
    // Taken before the attempt over the cap, so that attempt can't add to the per-link figure.
    const Memory after = memoryNow();
    // One more on a full anchor: the simulated controller's cap.
    base::Error over = g.connect(memberMac(kLinksPerAnchor), 1);
    // An empty error means the link was accepted. It must then be closed here, because closeLinks
    // knows only the first 32 nodes and its waitGone would time out on this one.
    if (!over) (void)g.disconnect(memberMac(kLinksPerAnchor), 1);
    closeLinks(g);
    const Memory closed = memoryNow();
    // A second full round shows whether memory grows with every round or is reused from the first:
    // the figure is the resident size after this round less that after the first.
    openLinks(g);
    closeLinks(g);
    const Memory again = memoryNow();

    // The size of the three objects themselves, without anything they allocate.
    const std::size_t structural =
        sizeof(ble::hci::Conn) + sizeof(ble::gatt::Client) + sizeof(ble::att::Client);
    // Divided as double to keep the fraction: +1000 KiB over 64 links prints as 15.6. The target
    // is judged on this resident figure and not on the private one.
    const double perLink = double(after.resident - before.resident) / links;
    say("memory per connection: resident +{} KiB for {} links ({} anchors x {}, one read each) = {:.1f} "
        "KiB per link (private {:.1f} KiB); target < 64 KiB: {}\n",
        after.resident - before.resident, links, kMemAnchors, kLinksPerAnchor, perLink,
        double(after.anon - before.anon) / links, perLink < 64 ? "met" : "NOT met");
    say("  per link: {:.1f} threads; structural {} bytes (hci::Conn {} + gatt::Client {} + att::Client {})\n",
        double(after.threads - before.threads) / links, structural, sizeof(ble::hci::Conn),
        sizeof(ble::gatt::Client), sizeof(ble::att::Client));
    say("  link {} on one anchor: {}\n", kLinksPerAnchor + 1, over ? over.text() : "accepted");
    say("  all closed: threads {:+}, resident {:+} KiB against before the links; a second round of {} links "
        "opened and closed: resident {:+} KiB more\n",
        closed.threads - before.threads, closed.resident - before.resident, links,
        again.resident - closed.resident);
}

// done counts cycles whose read succeeded and whose link went away. seconds is the time really
// taken, which can exceed the time asked for.
struct Cycles {
    uint64_t done = 0, failed = 0;
    std::string firstError;
    double seconds = 0;
};

// One thread per anchor: connect, read the name, disconnect, wait for the
// end-of-connection task.
Cycles cycles(Gateway& g, int anchors, double seconds) {
    std::atomic<uint64_t> done{0}, failed{0};
    std::mutex mu;
    std::string first;
    // Called from all the anchor threads, so the text is guarded by mu. Only the first error is
    // kept; later ones are just counted.
    auto fail = [&](const std::string& e) {
        ++failed;
        std::lock_guard lk(mu);
        if (first.empty()) first = e;
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int n = 1; n <= anchors; ++n)
        ts.emplace_back([&, n] {
            while (since(t0) < seconds) {
                // A failed connect is tried again at once until time is up, so one lasting fault
                // can add many failures.
                if (auto e = g.connect(kNode, n)) {
                    fail("connect: " + e.text());
                    continue;
                }
                auto v = g.read(kNode, n);
                // A failed read still goes on to the disconnect and the wait, so the next cycle
                // starts without a link.
                if (!v) fail("read: " + v.error().text());
                (void)g.disconnect(kNode, n);
                // Gives up on this anchor for good, since its slot is still occupied; the other
                // threads carry on.
                if (!g.waitGone(n)) return fail("link did not end");
                if (v) ++done;
            }
        });
    for (auto& t : ts) t.join();
    // Read after the joins, so first needs no lock. The elapsed time includes cycles that finished
    // after the deadline, which keeps the rate honest.
    return {done.load(), failed.load(), first, since(t0)};
}

std::string cyclesText(const Cycles& c) {
    std::string s =
        fmt::format("{:.1f} cycles/s ({} in {:.1f} s", double(c.done) / c.seconds, c.done, c.seconds);
    if (c.failed) s += fmt::format(", {} failed, first: {}", c.failed, c.firstError);
    return s + ")";
}

// Takes its own copy because quantile sorts the latencies, while the callers' windows are const.
std::string windowText(ScanClient::Window w) {
    const double p50 = double(quantile(w.latency, 0.5)) / 1e3, p99 = double(quantile(w.latency, 0.99)) / 1e3;
    // The last element is the maximum only because the quantile calls above have already sorted
    // the vector.
    const double max = w.latency.empty() ? 0 : double(w.latency.back()) / 1e3;
    return fmt::format(
        "{:.0f} records/s, latency median {:.2f} ms, p99 {:.2f} ms, max {:.1f} ms; lost {}, out of "
        "order {}",
        double(w.latency.size()) / w.seconds, p50, p99, max, w.lost, w.reordered);
}

void cyclesUnderScan(Gateway& g, double seconds) {
    say("connect-read-disconnect, nothing scanning: 1 anchor {}\n", cyclesText(cycles(g, 1, seconds)));
    say("connect-read-disconnect, nothing scanning: {} anchors at once {}\n", kConnAnchors,
        cyclesText(cycles(g, kConnAnchors, seconds)));

    auto ss = server::StreamServer::Start(0, server::ScanOut(), server::kScanTexts);
    if (!ss) die(ss.error().text());
    {
        // The inner scope ends the client before the stream server goes. It connects before the
        // scans start, so it is already there for the first records.
        ScanClient sc((*ss)->port());
        for (int n = 1; n <= kScanAnchors; ++n) g.scanning(n, true);
        const auto t0 = Clock::now();
        while (sc.records() < 1000 && since(t0) < 10) std::this_thread::sleep_for(10ms);
        // Fewer than 1000 records after 10 s is accepted; only a completely silent stream ends the
        // run.
        if (sc.records() == 0) die("no scan records");
        std::this_thread::sleep_for(1s);  // settle

        // Both windows run with the same scans on, the first without connections and the second
        // with them, so what differs between them is the effect of the connecting anchors.
        sc.begin();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const ScanClient::Window quiet = sc.end();
        sc.begin();
        const Cycles busy = cycles(g, kConnAnchors, seconds);
        const ScanClient::Window loaded = sc.end();
        for (int n = 1; n <= kScanAnchors; ++n) g.scanning(n, false);

        const std::string cond =
            fmt::format("{} anchors x {:.0f} adv/s = {:.0f} adv/s offered, {:.0f} s", kScanAnchors,
                        kFloodPerAnchor, kScanAnchors * kFloodPerAnchor, seconds);
        say("connect-read-disconnect, {} anchors at once while {} scan: {}\n", kConnAnchors, kScanAnchors,
            cyclesText(busy));
        say("scan records, no connections ({}): {}\n", cond, windowText(quiet));
        say("scan records, {} anchors cycling ({}): {}\n", kConnAnchors, cond, windowText(loaded));
    }
    std::this_thread::sleep_for(200ms);  // the queue drains before its server goes
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    // As the gateway does: small thread stacks.
    base::setDefaultThreadStack(256 * 1024);
    // Figures on the real standard output; the steps printed by the
    // commands and the simulator to /dev/null.
    figures = ::fdopen(::dup(1), "w");
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1), ::close(null);

    Bridges bridges;
    {
        // The scope ends the gateway, with its devices and tasks, before the bridges it is
        // connected to.
        Gateway g(bridges);
        readRoundTrips(g, seconds);
        readLong(g, seconds);
        memoryPerConnection(g);
        cyclesUnderScan(g, seconds);
    }
    return 0;
}
