// gzip (RFC 1952) over zlib, whole or a piece at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct z_stream_s;

namespace base {

// Levels as zlib's: 1 fastest, 9 smallest.
inline constexpr int kGzipFast = 1;
inline constexpr int kGzipSmallest = 9;

// `text` compressed; empty when zlib fails.
std::string gzip(std::string_view text, int level = kGzipFast);

// `in` uncompressed, at most `limit` bytes of it ("larger than N MiB"
// past that), or zlib's reason it is not gzip.
Result<std::string> gunzip(std::string_view in, std::size_t limit);

// One gzip stream, fed piece by piece.
class GzipStream {
public:
    explicit GzipStream(int level = kGzipFast);
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Appends what `in` compresses to onto `out`; `last` ends the stream.
    // False when zlib fails.
    bool add(std::string_view in, bool last, std::string& out);

private:
    int level_;
    std::unique_ptr<z_stream_s> zs_;  // made by the first add
};

}  // namespace base
