#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/rest/rest_routes.h"

namespace server {
namespace {

// The binding texts at the edges of each rule; the end-to-end suite sends a
// few of them through the real server.
TEST(RestBinding, Texts) {
    struct Case {
        std::string name;
        std::function<base::Result<std::string>()> bind;
        std::string want;  // the bound value, or the error text
        bool ok;
    };
    auto path = [](std::string name, std::string raw) {
        return [=] { return bindPathParam(name, raw); };
    };
    auto handle = [](std::string raw) {
        return [=]() -> base::Result<std::string> {
            auto v = bindInt32PathParam("Handle", raw);
            if (!v) return v.error();
            return std::to_string(*v);
        };
    };
    auto connect = [](std::vector<std::string_view> values) {
        return [=]() -> base::Result<std::string> {
            auto v = bindConnectHeader(values);
            if (!v) return v.error();
            return std::string(*v ? "true" : "false");
        };
    };
    auto over = [&](std::string v) { return "Invalid format for parameter Handle: value '" + v +
                                             "' overflows destination of type: int32"; };
    const Case cases[] = {
        {"plain", path("AnchorID", "line1-03"), "line1-03", true},
        {"escapes", path("MAC", "d3%3A9a%3ade"), "d3:9a:de", true},
        {"plus stays", path("Name", "a+b%2Bc"), "a+b+c", true},
        {"utf-8", path("Name", "caf%C3%A9"), "caf\xC3\xA9", true},
        {"empty", path("MAC", ""), "Invalid format for parameter MAC: parameter 'MAC' is empty, can't bind its value",
         false},
        {"bad escape", path("AnchorID", "a%zz1"),
         "Invalid format for parameter AnchorID: error unescaping path parameter 'AnchorID': invalid URL escape \"%zz\"",
         false},
        {"half escape at end", path("Line", "a%4"),
         "Invalid format for parameter Line: error unescaping path parameter 'Line': invalid URL escape \"%4\"", false},
        {"lone percent", path("OnOff", "on%"),
         "Invalid format for parameter OnOff: error unescaping path parameter 'OnOff': invalid URL escape \"%\"", false},
        {"escaped bytes not utf-8", path("Name", "%ff"),
         "Invalid format for parameter Name: error unescaping path parameter 'Name': escaped bytes are not UTF-8", false},

        {"handle 0", handle("0"), "0", true},
        {"handle 0xFFFF", handle("65535"), "65535", true},
        {"handle max", handle("2147483647"), "2147483647", true},
        {"handle min", handle("-2147483648"), "-2147483648", true},
        {"handle plus", handle("+7"), "7", true},
        {"handle escaped", handle("%31%30"), "10", true},
        {"handle max + 1", handle("2147483648"), over("2147483648"), false},
        {"handle min - 1", handle("-2147483649"), over("-2147483649"), false},
        {"handle past int64", handle("99999999999999999999"), over("99999999999999999999"), false},
        {"handle word", handle("x"), "Invalid format for parameter Handle: value 'x' is not a decimal integer", false},
        {"handle hex", handle("0x10"), "Invalid format for parameter Handle: value '0x10' is not a decimal integer",
         false},
        {"handle sign only", handle("-"), "Invalid format for parameter Handle: value '-' is not a decimal integer",
         false},
        {"handle empty", handle(""),
         "Invalid format for parameter Handle: parameter 'Handle' is empty, can't bind its value", false},

        {"connect absent", connect({}), "Header parameter connect is required, but not found", false},
        {"connect twice", connect({"1", "0"}), "Expected one value for connect, got 2", false},
        {"connect empty", connect({" "}),
         "Invalid format for parameter connect: parameter 'connect' is empty, can't bind its value", false},
        {"connect yes", connect({"yes"}), "Invalid format for parameter connect: value 'yes' is not a boolean", false},
        {"connect mixed case", connect({"tRUE"}), "Invalid format for parameter connect: value 'tRUE' is not a boolean",
         false},
        {"connect padded", connect({" True\t"}), "true", true},
    };
    for (const auto& c : cases) {
        auto got = c.bind();
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": bound " << *got;
            EXPECT_EQ(got.error().text(), c.want) << c.name;
        }
    }
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(bindConnectHeader({t}).value(), true) << t;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        EXPECT_EQ(bindConnectHeader({f}).value(), false) << f;
    EXPECT_EQ(bracedPath("/Anchor/:AnchorID/Handle/:MAC/:Handle"), "/Anchor/{AnchorID}/Handle/{MAC}/{Handle}");
    EXPECT_EQ(bracedPath("/Lines"), "/Lines");
}

}  // namespace
}  // namespace server
