#include "base/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace base {
namespace {

// 15 + 16: a gzip wrapper around the deflate stream.
constexpr int kGzipWindow = 15 + 16;

bool start(z_stream& zs, int level) {
    return deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

}  // namespace

std::string gzip(std::string_view text, int level) {
    z_stream zs{};
    if (!start(zs, level)) return {};
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

Result<std::string> gunzip(std::string_view in, std::size_t limit) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindow) != Z_OK) return Error("zlib: cannot start");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > limit) {
            inflateEnd(&zs);
            return Error(fmt::format("larger than {} MiB", limit >> 20));
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    std::string msg = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return Error(msg.empty() ? "unexpected end of data" : msg);
    return out;
}

GzipStream::GzipStream(int level) : level_(level) {}

GzipStream::~GzipStream() {
    if (zs_) deflateEnd(zs_.get());
}

bool GzipStream::add(std::string_view in, bool last, std::string& out) {
    if (!zs_) {
        auto zs = std::make_unique<z_stream>();
        if (!start(*zs, level_)) return false;
        zs_ = std::move(zs);
    }
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_->avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
        char buf[16384];
        zs_->next_out = reinterpret_cast<Bytef*>(buf);
        zs_->avail_out = sizeof buf;
        int rc = deflate(zs_.get(), flush);
        if (rc == Z_STREAM_ERROR) return false;
        out.append(buf, sizeof buf - zs_->avail_out);
        if (last ? rc == Z_STREAM_END : zs_->avail_out != 0) return true;
    }
}

}  // namespace base
