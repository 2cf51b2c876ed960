// The request parser on its own: what it keeps of a head, the limits on fields and trailers,
// and a body that takes memory as its bytes come, not as its length is declared.
#include "cmd/quillmoor_server/front/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace quillmoor::front {
namespace {

namespace http = boost::beast::http;

// Feeds data to the parser in one piece; the error it ends with (need_more while incomplete).
boost::beast::error_code Feed(RequestParser& parser, const std::string& data) {
  // In eager mode one call of put may go on from the head into the body, instead of returning at
  // the end of the head.
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // put returns how many bytes it took, and the next call starts behind them. The loop ends at the
  // first error, when the data is used up, or when the message is complete, so bytes after a
  // complete message are not offered to the parser.
  do {
    used += parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
  } while (!ec && used < data.size() && !parser.is_done());
  return ec;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RequestParser, KeepsTheHeadAsSentAndDropsTrailers) {
  // 4096 is the limit in bytes for the head, and the tests below hold the trailer to it as well.
  RequestParser parser(4096);
  auto ec = Feed(parser,
                 "PATCH /a?b=1 HTTP/1.0\r\nX-One: 1\r\nx-one: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  EXPECT_EQ(parser.Method(), "PATCH");
  EXPECT_EQ(parser.Target(), "/a?b=1");
  // The version is the major number times ten plus the minor one, so HTTP/1.0 is 10.
  EXPECT_EQ(parser.Version(), 10u);
  // Three fields are X-One, x-one and Transfer-Encoding; a kept trailer would make a fourth.
  // Fields with the same name are neither merged nor changed in spelling.
  ASSERT_EQ(parser.Fields().size(), 3u);
  EXPECT_EQ(parser.Fields()[0].name, "X-One");
  EXPECT_EQ(parser.Fields()[1].name, "x-one");
  EXPECT_EQ(parser.Fields()[1].value, "2");
  EXPECT_EQ(parser.Body(), "abcde");
}

TEST(RequestParser, HoldsTheHeadAndTheTrailerToTheLimit) {
  // This text ends right after the zero-size chunk, so whatever a case appends is read as the
  // trailer.
  const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  struct Case {
    const char* name;
    std::string input;
    bool refused;
  };
  // One short field line is 17 bytes, so 300 of them make 5100 and pass 4096 although each is
  // tiny: the limit applies to the sum. The accepted rows have 3000 bytes of value and stay below
  // it.
  const Case cases[] = {
      {"a field over the limit", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'v') + "\r\n\r\n", true},
      {"fields over the limit together", "GET / HTTP/1.1\r\n" + Repeat("X-H: 0123456789\r\n", 300) + "\r\n", true},
      {"a field within the limit", "GET / HTTP/1.1\r\nX: " + std::string(3000, 'v') + "\r\n\r\n", false},
      {"a trailer field over the limit", chunked + "X-T: " + std::string(5000, 't') + "\r\n\r\n", true},
      {"trailer fields over the limit together", chunked + Repeat("X-T: 0123456789\r\n", 300) + "\r\n", true},
      {"a trailer within the limit", chunked + "X-T: " + std::string(3000, 't') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(4096);
    auto ec = Feed(parser, c.input);
    if (c.refused) {
      // A trailer that is too long ends in the same error as a head that is too long.
      EXPECT_EQ(ec, http::error::header_limit) << ec.message();
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_done());
    }
  }
}

// Only "chunked", alone, frames a body besides Content-Length; any other transfer coding leaves
// the body's end in doubt and the request is refused.
TEST(RequestParser, ServesChunkedAloneAsATransferCoding) {
  struct Case {
    const char* name;
    std::string head;
    bool refused;
  };
  const Case cases[] = {
      {"xchunked with Content-Length", "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n", true},
      {"xchunked alone", "Transfer-Encoding: xchunked\r\n", true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", true},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", true},
      {"Content-Length then identity", "Content-Length: 2\r\nTransfer-Encoding: identity\r\n", true},
      {"chunked", "Transfer-Encoding: chunked\r\n", false},
      {"Chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(4096);
    // The body is correctly chunked in each case, so a refusal can come only from the fields of
    // the head.
    auto ec = Feed(parser, "POST /x HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n2\r\n{}\r\n0\r\n\r\n");
    if (c.refused) {
      // Either error will do, since some cases mix both framing fields and which one is reported
      // depends on the order in which they are met.
      EXPECT_TRUE(ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length) << ec.message();
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(parser.Body(), "{}");
    }
  }
}

TEST(RequestParser, ABodyTakesMemoryAsItsBytesComeNotAsItIsDeclared) {
  RequestParser parser(4096);
  // The limit is raised to 2^40 bytes so that the declared 68157440 bytes, which is 65 MiB, are
  // not refused for their size; otherwise the test would not reach the question of memory.
  parser.body_limit(1ull << 40);
  auto ec = Feed(parser, "POST /u HTTP/1.1\r\nContent-Length: 68157440\r\n\r\n" + std::string(1024, 'b'));
  EXPECT_TRUE(!ec || ec == http::error::need_more) << ec.message();
  EXPECT_FALSE(parser.is_done());
  EXPECT_EQ(parser.Body().size(), 1024u);
  // Only 1 KiB has arrived, so the buffer must stay below 64 KiB. Reserving by Content-Length
  // would let a single header claim 65 MiB.
  EXPECT_LT(parser.Body().capacity(), 64u * 1024);
}

TEST(RequestParser, ABodyThatArrivesWholeHoldsNoMoreThanItsLength) {
  // The length is not a multiple of the 65536-byte pieces: 45 full pieces are followed by one of
  // 50881 bytes, so the last growth of the buffer has an uneven end.
  const std::size_t length = 3'000'001;
  RequestParser parser(4096);
  parser.body_limit(1ull << 40);
  std::string wire = "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  // The head goes in alone, and the same parser then takes the body piece by piece, keeping its
  // state between the calls.
  auto ec = Feed(parser, wire);
  for (std::size_t sent = 0; sent < length && !ec; sent += 65'536) {
    ec = Feed(parser, std::string(std::min<std::size_t>(65'536, length - sent), 'b'));
  }
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  EXPECT_EQ(parser.Body().size(), length);
  // Equality is strict: growth has to stop at the declared length. Plain doubling would overshoot
  // it and hold spare memory for as long as the body lives.
  EXPECT_EQ(parser.Body().capacity(), length);
}

}  // namespace
}  // namespace quillmoor::front
