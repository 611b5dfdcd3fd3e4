// Walks the pieces of a URL's query string ("a=1&b&c=") in order, with
// their escapes left as they are: what to decode, and how, is the caller's.
#pragma once

#include <optional>
#include <string_view>

namespace base {

struct QueryPair {
    std::string_view key, value;
    bool hasValue = false;  // the piece had an '='
    bool empty() const { return key.empty() && !hasValue; }
};

class QueryWalk {
public:
    explicit QueryWalk(std::string_view query) : rest_(query) {}
    // The next piece; empty pieces between two '&' count, one after the
    // last '&' does not.
    std::optional<QueryPair> next() {
        if (rest_.empty()) return std::nullopt;
        const auto amp = rest_.find('&');
        const std::string_view piece = rest_.substr(0, amp);
        rest_ = amp == std::string_view::npos ? std::string_view{} : rest_.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) return QueryPair{piece, {}, false};
        return QueryPair{piece.substr(0, eq), piece.substr(eq + 1), true};
    }

private:
    std::string_view rest_;
};

}  // namespace base
