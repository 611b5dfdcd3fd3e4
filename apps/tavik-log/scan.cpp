#include "scan.h"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "filer.h"
#include "report.h"

namespace taviklog {

void LineSplitter::feed(std::string_view chunk, const LineFn& line) {
    while (!chunk.empty()) {
        std::size_t lf = chunk.find('\n');
        std::string_view part = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
        chunk.remove_prefix(part.size());
        if (skipping_) {
            // The line feed ends the overlong line; what follows it in the chunk is handled as
            // usual.
            if (lf != std::string_view::npos) skipping_ = false;
            continue;
        }
        // The limit includes the line feed and counts the part kept from earlier chunks: with
        // 65000 bytes pending, a part of 1000 exceeds 65536 and the line is dropped. It is counted
        // once, here, and not again while skipping.
        if (pending_.size() + part.size() > maxLine_) {
            pending_.clear();
            dropped_++;
            // If the line feed is already in this part, the overlong line is over and nothing more
            // needs skipping.
            skipping_ = lf == std::string_view::npos;
            continue;
        }
        if (lf == std::string_view::npos) {
            pending_.append(part);
            continue;
        }
        if (pending_.empty()) {
            line(std::string(part));
        } else {
            pending_.append(part);
            line(std::move(pending_));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // starts.
            pending_.clear();
        }
    }
}

namespace {

using base::lowerFirst;

std::string hostPort(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

std::string secondsText(base::Duration d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// One run of the reader: connects, retries, reads, and hands whole lines
// to the filing task. Everything runs on io_ in the calling thread.
class Session {
public:
    Session(const ScanTarget& t, base::Chan<std::string>& dataChan)
        : t_(t), addr_(t.url + ":" + std::to_string(t.port)), dataChan_(dataChan),
          delay_(std::min(kRetryFirst, t.retryMax)) {
        // An interrupt or terminate signal ends the stream like the server
        // would, so the lines already received are still filed.
        signals_.async_wait([this](const asio::error_code& ec, int) {
            if (!ec) stop();
        });
    }

    // Returns the exit status.
    int run() {
        attempt();
        io_.run();
        if (!splitter_.pending().empty())
            report_.notFiled(base::Error("stream ended inside a line"), splitter_.pending(), base::Clock::now());
        return status_;
    }

    Reporter& reporter() { return report_; }

private:
    void attempt() {
        asio::error_code ec;
        auto endpoints = resolver_.resolve(t_.url, std::to_string(t_.port), ec);
        if (ec) return failed(true, "can't connect to " + addr_ + ": " + lowerFirst(ec.message()));
        timedOut_ = false;
        connectDeadline_.expires_after(kConnectTimeout);
        connectDeadline_.async_wait([this](const asio::error_code& ec) {
            if (ec) return;
            timedOut_ = true;
            asio::error_code ignored;
            sock_.close(ignored);
        });
        asio::async_connect(sock_, endpoints, [this](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
            connectDeadline_.cancel();
            if (stopping_) return end();
            if (ec)
                return failed(true, "can't connect to " + addr_ + ": " +
                                        (timedOut_ ? std::string("connection timed out") : lowerFirst(ec.message())));
            connected();
        });
    }

    void connected() {
        asio::error_code ec;
        auto local = sock_.local_endpoint(ec);
        base::out("ScanLog (" + (ec ? std::string("?") : hostPort(local)) + ") connected to tcp://" + addr_ + "\n");
        received_ = 0;
        read();
    }

    void read() {
        sock_.async_read_some(asio::buffer(buf_.data(), buf_.size()), [this](const asio::error_code& ec,
                                                                            std::size_t n) {
            if (n > 0) take(n);
            if (ec || stopping_) return ended(ec);
            read();
        });
    }

    void take(std::size_t n) {
        if (received_ == 0 && failures_ > 0) {
            base::plogf("receiving the scan stream of {} after {} failed attempts", addr_, failures_);
            failures_ = 0;
            lastReason_.clear();
        }
        received_ += n;
        splitter_.feed(std::string_view(buf_.data(), n), [&](std::string&& l) { dataChan_.send(std::move(l)); });
        if (std::size_t d = splitter_.takeDropped())
            for (std::size_t i = 0; i < d; i++)
                report_.notFiled(base::Error("line longer than " + std::to_string(kMaxLine) + " bytes"), {},
                                 base::Clock::now());
    }

    void ended(const asio::error_code& ec) {
        asio::error_code ignored;
        sock_.close(ignored);
        // A stream that delivered data ends the program, as when the gateway
        // stops; one that ended before any data (a full stream port) did not
        // really start.
        if (stopping_ || received_ > 0) return end();
        std::string why = "scan stream of " + addr_ + " closed before any data";
        if (ec && ec != asio::error::eof) why += ": " + lowerFirst(ec.message());
        failed(false, why);
    }

    void failed(bool refused, const std::string& why) {
        failures_++;
        if (t_.retryMax <= base::Duration::zero()) {
            base::plog(why);
            if (refused) status_ = 1;
            return end();
        }
        if (why != lastReason_) {
            base::plogf("{}; trying again in {}, the wait doubling up to {}", why, secondsText(delay_),
                        secondsText(t_.retryMax));
            lastReason_ = why;
        }
        retry_.expires_after(delay_);
        delay_ = std::min(delay_ * 2, t_.retryMax);
        retry_.async_wait([this](const asio::error_code& ec) {
            if (ec || stopping_) return end();
            attempt();
        });
    }

    void stop() {
        stopping_ = true;
        asio::error_code ignored;
        signals_.clear(ignored);  // a second signal while filing drains ends the process at once
        retry_.cancel();
        connectDeadline_.cancel();
        sock_.close(ignored);
    }

    // Nothing more to wait for: io_.run returns once the signal wait is
    // gone. The signals stay caught until the session ends, so one that
    // comes while the last lines are filed does not cut that short.
    void end() { signals_.cancel(); }

    const ScanTarget& t_;
    const std::string addr_;
    base::Chan<std::string>& dataChan_;
    asio::io_context io_;
    asio::ip::tcp::resolver resolver_{io_};
    asio::ip::tcp::socket sock_{io_};
    asio::steady_timer connectDeadline_{io_};
    asio::steady_timer retry_{io_};
    asio::signal_set signals_{io_, SIGINT, SIGTERM};
    base::Duration delay_;
    std::string lastReason_;  // of the failing state last logged
    uint64_t failures_ = 0;   // attempts in a row that got no data
    uint64_t received_ = 0;   // bytes on this connection
    bool timedOut_ = false;
    bool stopping_ = false;
    int status_ = 0;
    LineSplitter splitter_;  // only this thread uses these two
    Reporter report_;
    std::string buf_ = std::string(kReadSize, '\0');
};

}  // namespace

int scanLog(const ScanTarget& t) {
    base::Chan<std::string> dataChan(kDataChanCap);
    auto filer = std::make_unique<Filer>(t.root, t.anchorOnly);
    base::Thread filing("filer", [&] { filer->run(dataChan); });
    Session session(t, dataChan);
    int status = session.run();
    dataChan.close();
    filing.join();
    session.reporter().finish();
    return status;
}

}  // namespace taviklog
