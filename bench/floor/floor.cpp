// The floor of the scan path: one thread doing only the work a record cannot
// do without. It reads the bridges' sockets, undoes COBS, checks the CRC,
// reads each advertising report, walks its AD structures and writes the
// record text with the gateway's own one-walk writer, then hands it to one
// TCP client. No queues, no locks, no hand-over, no allocation per record.
//
// usage: scan_floor --port P --anchors N NAME=HOST:PORT...
// Prints "scan port N" once listening; records made while no client is
// connected are dropped. Ends on SIGINT/SIGTERM or when every bridge closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ble/advertisement.h"
#include "ryx/ryx.h"
#include "server/scan/scanrecord.h"

namespace {

// The handlers only set this flag; the main loop tests it on every pass and at the latest after
// the 200 ms poll timeout.
volatile std::sig_atomic_t stopping = 0;

struct Bridge {
    std::string name;
    int fd = -1;
    std::vector<uint8_t> pending;  // bytes after the last zero
    std::vector<uint8_t> scratch;  // decoded frame
};

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(fd, 4)) {
        std::perror("listen");
        std::exit(1);
    }
    // With port 0 the system picks a free port, so the real one is read back before it is printed.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("scan port %d\n", ntohs(a.sin_port));
    // Without the flush the line would sit in the buffer when standard output is a pipe, and
    // whoever waits for the port would not see it.
    std::fflush(stdout);
    return fd;
}

// HOST has to be a numeric IPv4 address, as inet_pton looks up no names.
int dial(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
        std::perror(hostPort.c_str());
        std::exit(1);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Loops because a write may take only part of the data. On an error the rest is dropped without a
// report.
void writeAll(int fd, const uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t k = ::write(fd, p, n);
        if (k <= 0) return;
        p += k;
        n -= std::size_t(k);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, anchors = 20;
    std::vector<Bridge> bridges;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--anchors" && i + 1 < argc) {
            anchors = std::atoi(argv[++i]);
        } else if (auto eq = a.find('='); eq != a.npos) {
            Bridge b;
            b.name = std::string(a.substr(0, eq));
            b.fd = dial(std::string(a.substr(eq + 1)));
            bridges.push_back(std::move(b));
        } else {
            std::fprintf(stderr, "usage: scan_floor --port P --anchors N NAME=HOST:PORT...\n");
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { stopping = 1; });
    std::signal(SIGTERM, [](int) { stopping = 1; });
    // A client that has gone away then makes write fail in writeAll, where the default action
    // would end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int lfd = listenOn(port);

    // Scanning on, no duplicate filter, on every anchor; the replies are read and ignored.
    std::vector<uint8_t> frame, wire;
    for (auto& b : bridges)
        for (int n = 1; n <= anchors; ++n) {
            // Anchor n uses channel 5n + 1, which the report loop reverses: anchor 3 gives 16, and
            // (16 - 1) / 5 is 3 again. The byte holds this up to anchor 50, channel 251.
            const uint8_t ch = uint8_t(5 * n + 1), typ = ryx::kTypHci;
            const uint8_t on[] = {0x01, 0x0C, 0x20, 0x02, 0x01, 0x00};
            frame.clear();
            wire.clear();
            ryx::EncodeInto({&ch, 1}, {&typ, 1}, on, frame);
            ryx::CobsEncodeInto(frame, wire);
            writeAll(b.fd, wire.data(), wire.size());
        }

    int client = -1;
    std::vector<uint8_t> in(1 << 16);
    std::string out;
    out.reserve(1 << 20);
    ble::RawAdv raw;
    server::RecordParts parts;
    std::size_t open = bridges.size();
    while (!stopping && open) {
        std::vector<pollfd> pf;
        // Entry 0 is the listener and entry k + 1 belongs to bridge k. poll skips negative
        // descriptors, so the listener is ignored once a client is there, and closed bridges keep
        // their place without shifting the others.
        pf.push_back({client < 0 ? lfd : -1, POLLIN, 0});
        for (auto& b : bridges) pf.push_back({b.fd, POLLIN, 0});
        if (::poll(pf.data(), pf.size(), 200) <= 0) continue;
        if (pf[0].revents & POLLIN) {
            client = ::accept(lfd, nullptr, nullptr);
            int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        for (std::size_t k = 0; k < bridges.size(); ++k) {
            // Hang-ups and errors go through read as well, whose result of 0 or less then closes
            // the bridge.
            if (!(pf[k + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Bridge& b = bridges[k];
            ssize_t got = ::read(b.fd, in.data(), in.size());
            if (got <= 0) {
                ::close(b.fd);
                b.fd = -1;
                --open;
                continue;
            }
            // One time for everything in this read, so all its records carry the same stamp.
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            const uint8_t* s = in.data();
            const uint8_t* const end = s + got;
            while (s < end) {
                // COBS leaves no zero inside a frame, so each zero ends one. An unfinished tail
                // waits in pending for the next read.
                auto* z = static_cast<const uint8_t*>(std::memchr(s, 0, std::size_t(end - s)));
                if (!z) {
                    b.pending.insert(b.pending.end(), s, end);
                    break;
                }
                // A frame that lies whole in the input buffer is decoded from there without a
                // copy. Only one split over reads is joined in pending first: 10 bytes kept from
                // the last read plus 20 now make a frame of 30.
                ryx::View cobs(s, std::size_t(z + 1 - s));
                if (!b.pending.empty()) {
                    b.pending.insert(b.pending.end(), s, z + 1);
                    cobs = b.pending;
                }
                s = z + 1;
                const bool bad = bool(ryx::CobsDecodeInto(cobs, b.scratch));
                // Cleared only after decoding, because cobs may be a view of pending.
                b.pending.clear();
                if (bad) continue;
                auto f = ryx::Decode(b.scratch);
                if (!f || f->Typ[0] != ryx::kTypHci) continue;
                const auto& p = f->Payload;
                // LE Advertising Report: 04 3E len 02 n, then arrays of n: event types, address
                // types, addresses (6 each), data lengths, data, RSSI.
                if (p.size() < 5 || p[0] != 0x04 || p[1] != 0x3E || p[3] != 0x02 || p[2] + 3u != p.size()) continue;
                const int anchor = (f->Ch[0] - 1) / 5;
                const std::size_t n = p[4], base = 5;
                // Each report has 10 bytes besides its data: two types, 6 of address, a length and
                // an RSSI. This check must come before the sum, which reads the length bytes.
                if (base + 10 * n > p.size()) continue;
                std::size_t sum = 0;
                for (std::size_t r = 0; r < n; ++r) sum += p[base + 8 * n + r];
                // The size must match exactly. Two reports with 20 and 31 bytes of data need 5 +
                // 20 + 51 = 76 bytes, with the data from offset 23 and the RSSI values from 74.
                if (base + 10 * n + sum != p.size()) continue;
                std::size_t data = base + 9 * n;
                const std::size_t rssi = data + sum;
                for (std::size_t r = 0; r < n; ++r) {
                    const std::size_t dl = p[base + 8 * n + r];
                    // Sends early while 4096 bytes are still free, so the string need not grow as
                    // long as a record fits in that space.
                    if (out.size() > out.capacity() - 4096) {
                        if (client >= 0) writeAll(client, reinterpret_cast<const uint8_t*>(out.data()), out.size());
                        out.clear();
                    }
                    // The address arrives lowest byte first and is turned round here.
                    for (std::size_t i = 0; i < 6; ++i) raw.addr[i] = p[base + 2 * n + 6 * r + 5 - i];
                    // The byte is signed: 0xC4 becomes -60.
                    raw.rssi = int8_t(p[rssi + r]);
                    raw.connectable = p[base + r] == 0 || p[base + r] == 1;
                    // A view and not a copy, so the record has to be written before the next frame
                    // is decoded. With no data the index still falls on an RSSI byte, inside the
                    // payload.
                    raw.data = std::span<const uint8_t>(&p[data], dl);
                    server::appendInt(out, ms);
                    server::appendRecordTail(out, b.name, anchor, raw, parts);
                    data += dl;
                }
            }
            // One write per bridge read and not per record. The text is cleared even without a
            // client, so nothing old is kept for a later one.
            if (client >= 0 && !out.empty()) writeAll(client, reinterpret_cast<const uint8_t*>(out.data()), out.size());
            out.clear();
        }
    }
    return 0;
}
