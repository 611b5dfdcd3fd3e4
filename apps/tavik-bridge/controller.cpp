#include "controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace bridge {

namespace {
// Four of the largest events at once; a bigger ACL packet simply takes two
// reads. Each anchor's buffer is touched by its reads: 4 KiB cost about 3 KiB
// of private memory per anchor under load for no measurable CPU.
constexpr std::size_t kReadBuf = 1024;
constexpr auto kSkipReportEvery = std::chrono::seconds(1);
}  // namespace

Controller::Controller(asio::io_context& io, AnchorConf conf, const Options& o, Uplink& up)
    : io_(io),
      conf_(std::move(conf)),
      minMs_(o.reopenMinMs),
      maxMs_(o.reopenMaxMs),
      up_(up),
      unix_(io),
      serial_(io),
      retry_(io),
      skipTimer_(io),
      delayMs_(o.reopenMinMs),
      buf_(kReadBuf) {}

base::Error Controller::openPort() {
    asio::error_code ec;
    if (conf_.kind == AnchorConf::Kind::Unix) {
        unix_.connect(asio::local::stream_protocol::endpoint(conf_.path), ec);
        if (ec) {
            unix_.close();
            return base::Error(fmt::format("can't connect to {}: {}", conf_.path, ec.message()));
        }
        return {};
    }
    serial_.open(conf_.path, ec);
    if (ec) return base::Error(fmt::format("can't open {}: {}", conf_.path, ec.message()));
    int fd = serial_.native_handle();
    // Another program reading the same controller would take half its packets.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        serial_.close(ec);
        if (err == EWOULDBLOCK) return base::Error(fmt::format("{} is in use by another program", conf_.path));
        return base::Error(fmt::format("can't lock {}: {}", conf_.path, std::strerror(err)));
    }
    ::ioctl(fd, TIOCEXCL);
    using SP = asio::serial_port_base;
    const char* what = "baud rate";
    serial_.set_option(SP::baud_rate(conf_.baud), ec);
    if (!ec) what = "character size", serial_.set_option(SP::character_size(8), ec);
    if (!ec) what = "parity", serial_.set_option(SP::parity(SP::parity::none), ec);
    if (!ec) what = "stop bits", serial_.set_option(SP::stop_bits(SP::stop_bits::one), ec);
    if (!ec)
        what = "flow control",
        serial_.set_option(SP::flow_control(conf_.rtscts ? SP::flow_control::hardware : SP::flow_control::none), ec);
    if (ec) {
        asio::error_code ignored;
        serial_.close(ignored);
        return base::Error(fmt::format("can't set the {} of {}: {}", what, conf_.path, ec.message()));
    }
    // Bytes from before this open belong to nobody.
    ::tcflush(fd, TCIOFLUSH);
    return {};
}

base::Error Controller::open() {
    if (auto e = openPort()) return base::Error::wrap(fmt::format("anchor {}", conf_.anchor), e);
    started();
    return {};
}

void Controller::started() {
    open_ = true;
    loss_.clear();
    lastOpenError_.clear();
    packetsAtOpen_ = stats_.packets;
    ++stats_.opens;
    cutter_.reset();
    outq_.clear();
    outBytes_ = 0;
    base::outf("anchor {}: controller open: {}\n", conf_.anchor, conf_.text());
    up_.text(conf_.anchor, "boot");
    readMore();
}

void Controller::readMore() {
    auto handler = [this, gen = gen_](const asio::error_code& ec, std::size_t n) {
        if (gen != gen_) return;
        if (ec) {
            lost(ec == asio::error::eof ? std::string("end of stream") : "read: " + ec.message());
            return;
        }
        std::size_t skipped = cutter_.feed(View(buf_.data(), n), [this](View p) {
            ++stats_.packets;
            up_.fromController(conf_.anchor, p);
        });
        if (skipped) noteSkipped(skipped);
        readMore();
    };
    if (conf_.kind == AnchorConf::Kind::Unix)
        unix_.async_read_some(asio::buffer(buf_), handler);
    else
        serial_.async_read_some(asio::buffer(buf_), handler);
}

void Controller::noteSkipped(std::size_t n) {
    stats_.skipped += n;
    skipPending_ += n;
    if (skipArmed_) return;
    reportSkipped();
}

// At most one report a second; the first at once.
void Controller::reportSkipped() {
    if (skipPending_ == 0) {
        skipArmed_ = false;
        return;
    }
    std::string msg = fmt::format("skipped {} bytes that start no HCI packet ({} in all)", skipPending_, stats_.skipped);
    skipPending_ = 0;
    base::outf("anchor {}: {}\n", conf_.anchor, msg);
    up_.text(conf_.anchor, msg);
    skipArmed_ = true;
    skipTimer_.expires_after(kSkipReportEvery);
    skipTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        reportSkipped();
    });
}

void Controller::shut() {
    ++gen_;
    open_ = false;
    writing_ = false;
    outq_.clear();
    outBytes_ = 0;
    asio::error_code ec;
    if (unix_.is_open()) unix_.close(ec);
    if (serial_.is_open()) serial_.close(ec);
}

void Controller::lost(const std::string& why) {
    shut();
    if (closing_) return;
    ++stats_.losses;
    loss_ = why;
    // One that goes away before it said anything is not back to health: the
    // back-off goes on growing instead of opening it again at the fastest pace.
    if (stats_.packets > packetsAtOpen_)
        delayMs_ = minMs_;
    else
        delayMs_ = std::min(maxMs_, delayMs_ * 2);
    base::outf("anchor {}: controller lost: {}\n", conf_.anchor, why);
    up_.text(conf_.anchor, "controller lost: " + why);
    reopenLater();
}

void Controller::reopenLater() {
    retry_.expires_after(std::chrono::milliseconds(delayMs_));
    retry_.async_wait([this](const asio::error_code& ec) {
        if (ec || closing_) return;
        if (auto e = openPort()) {
            // Once per kind of failure, not once per attempt.
            if (e.text() != lastOpenError_)
                base::outf("anchor {}: {}; trying again, up to every {} ms\n", conf_.anchor, e.text(), maxMs_);
            lastOpenError_ = e.text();
            delayMs_ = std::min(maxMs_, delayMs_ * 2);
            reopenLater();
            return;
        }
        started();
    });
}

void Controller::send(View packet) {
    if (!open_) {
        ++stats_.dropsClosed;
        return;
    }
    if (outBytes_ + packet.size() > kOutLimit) {
        ++stats_.dropsFull;
        return;
    }
    outq_.emplace_back(packet.begin(), packet.end());
    outBytes_ += packet.size();
    if (!writing_) writeMore();
}

void Controller::writeMore() {
    if (outq_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    auto handler = [this, gen = gen_](const asio::error_code& ec, std::size_t) {
        if (gen != gen_) return;
        if (ec) {
            lost("write: " + ec.message());
            return;
        }
        outBytes_ -= outq_.front().size();
        outq_.pop_front();
        writeMore();
    };
    auto b = asio::buffer(outq_.front());
    if (conf_.kind == AnchorConf::Kind::Unix)
        asio::async_write(unix_, b, handler);
    else
        asio::async_write(serial_, b, handler);
}

void Controller::close() {
    closing_ = true;
    retry_.cancel();
    skipTimer_.cancel();
    shut();
}

}  // namespace bridge
