// The HTTP server reaches into the framework's internal templates (see
// server/http/restinio_overrides.h). These checks fail, at compile or run
// time, when the framework no longer has the shape the overrides rely on, so
// an upgrade shows where to look rather than quietly losing a limit.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "server/http/restinio_overrides.h"

namespace server {
namespace {

// Written against this version; another one needs the overrides read again.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "re-check server/http/restinio_overrides.h against this RESTinio version");

// The parser context members the limit checks read and write.
static_assert(std::is_same_v<decltype(ParserCtx::m_header), restinio::http_request_header_t>);
static_assert(std::is_same_v<decltype(ParserCtx::m_body), std::string>);
static_assert(std::is_same_v<decltype(ParserCtx::m_last_was_value), bool>);
static_assert(std::is_same_v<decltype(ParserCtx::m_message_complete), bool>);
static_assert(requires(ParserCtx& c) { c.m_chunked_info_block.m_chunks.size(); });

// The framework's callbacks that ours wrap.
using DataCb = int (*)(http_parser*, const char*, std::size_t);
using NotifyCb = int (*)(http_parser*);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_url_cb), DataCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_header_field_cb), DataCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_header_value_cb), DataCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_body_cb), DataCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_headers_complete_cb), NotifyCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_chunk_header_cb), NotifyCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_chunk_complete_cb), NotifyCb>);
static_assert(std::is_convertible_v<decltype(&restinio::impl::restinio_message_complete_cb<HttpMethods>), NotifyCb>);

// The connection slot reaches the connection through the count limiter, and
// comes back out with the socket when a streamed answer takes it over.
using Conn = restinio::impl::connection_t<HttpTraits>;
using Internals = decltype(std::declval<Conn&>().move_upgrade_internals());
static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<Internals&>().m_lifetime_monitor)>,
                             HttpConnSlot>);
static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<Internals&>().m_socket)>,
                             restinio::asio_ns::ip::tcp::socket>);
// The read time-out override is a member specialisation: it is compiled here
// too, and no longer compiles when the members it calls change.

// Feeds `text` through the parser settings the framework gets for this
// server, with the framework's own context.
struct Parsed {
    ParserCtx ctx{restinio::incoming_http_msg_limits_t{}};
    http_parser parser{};
    explicit Parsed(const std::string& text) {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = &ctx;
        const http_parser_settings s = restinio::impl::create_parser_settings<HttpMethods>();
        (void)http_parser_execute(&parser, &s, text.data(), text.size());
    }
};

TEST(RestinioShape, OurCallbacksRunInsideTheFrameworksParser) {
    // A plain request completes, with the read state taken out again and the
    // framework's callbacks having filled the head and body.
    Parsed ok("POST /Lines?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(ok.ctx.m_message_complete);
    EXPECT_FALSE(readState(ok.ctx.m_header));
    EXPECT_EQ(ok.ctx.m_header.request_target(), "/Lines?x=1");
    EXPECT_EQ(ok.ctx.m_header.get_field_or("Host", ""), "a");
    EXPECT_EQ(ok.ctx.m_body, "hi");

    // Past a limit the message ends where it was passed, carrying the status.
    const struct {
        std::string text;
        int status;
    } refused[] = {
        {"GET /" + std::string(kMaxUrl, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(HttpLimits{}.maxHeader, 'v') + "\r\n\r\n", 431},
        {"PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(HttpLimits{}.maxBody + 1) + "\r\n\r\n", 413},
    };
    for (const auto& r : refused) {
        Parsed p(r.text);
        EXPECT_TRUE(p.ctx.m_message_complete) << r.status;
        auto st = readState(p.ctx.m_header);
        ASSERT_TRUE(st) << r.status;
        EXPECT_EQ(st->refused, r.status);
    }
}

}  // namespace
}  // namespace server
