#include "base/query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The walk written out: "key=value" for a piece with '=', "key" without.
std::string walk(std::string_view q) {
    std::string out;
    for (base::QueryWalk w(q); auto p = w.next();) {
        out += "[" + std::string(p->key) + (p->hasValue ? "=" + std::string(p->value) : "") + "]";
        if (p->empty()) out += "e";
    }
    return out;
}

}  // namespace

TEST(QueryWalk, PiecesInOrderWithEscapesKept) {
    const struct {
        std::string_view query, pieces;
    } cases[] = {
        {"", ""},
        {"a=1", "[a=1]"},
        {"a=1&b&c=", "[a=1][b][c=]"},
        {"a&&b", "[a][]e[b]"},            // an empty piece inside counts
        {"a&", "[a]"},                    // one at the end does not
        {"&", "[]e"},
        {"x=1=2", "[x=1=2]"},             // the first '=' cuts
        {"m%41c=d0%3A&pretty", "[m%41c=d0%3A][pretty]"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.query), c.pieces) << c.query;
}
