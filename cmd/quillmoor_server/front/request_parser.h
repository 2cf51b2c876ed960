// The request parser of the HTTP server: Beast's HTTP/1.1 grammar (basic_parser), with the head
// and body kept as the front needs them and every size bounded by what has arrived.
//
// Beast's request_parser<string_body> does neither: it stores fields with 16-bit offsets (a
// name or value of 65,534 bytes or more throws std::length_error), and it reserves a body as
// large as the declared Content-Length before a byte of it has come. This parser keeps fields
// as plain strings, refuses a head or trailer over its limit with http::error::header_limit,
// and lets the body grow with the bytes received; memory that cannot be had for the body is
// the error not_enough_memory of this request alone.
//
// The one transfer coding served is chunked, alone: a head with any other Transfer-Encoding
// ("xchunked", "gzip, chunked", two such fields) is refused with bad_transfer_encoding, as RFC
// 9112 asks, since its body's length could be read differently by another hop.
//
// What the parser does not see is bounded by the caller's read buffer: Beast buffers the whole
// trailer section (and a chunk-size line) before it parses any of it, so the buffer must be
// limited too (HttpServer uses the head limit plus one read).
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/http_types.h"

namespace quillmoor::front {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // head_limit bounds the request line and header fields together, line breaks included; the
  // trailer fields of a chunked body are held to the same total. The body limit is Beast's
  // (body_limit()), 1 MB unless set.
  explicit RequestParser(std::uint32_t head_limit);

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  unsigned Version() const { return version_; }
  Headers& Fields() { return fields_; }
  std::string& Body() { return body_; }
  // The last chunk has come: what is still parsed is trailer.
  bool InTrailer() const { return in_trailer_; }

  // Whether the bytes waiting to be parsed may go to put() now. Beast's chunk parser asserts
  // (aborting a build with assertions) when the last chunk reaches it in pieces of fewer than
  // five bytes, as a client that trickles its bytes can make happen; so bytes that may begin
  // the last chunk wait until there are five. A chunked body that is not finished always has
  // its last chunk ("0\r\n\r\n") still to come or unparsed, so a well-formed one never stalls.
  bool Ready(std::string_view waiting) const;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t Append(string_view part, error_code& ec);

  const std::uint32_t head_limit_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  Headers fields_;
  std::string body_;
  std::optional<std::uint64_t> declared_;  // Content-Length, if any
  bool in_trailer_ = false;
  std::size_t trailer_bytes_ = 0;
  int transfer_encodings_ = 0;  // Transfer-Encoding fields of the head
  bool chunked_field_ = false;  // the last of them is exactly "chunked"
};

}  // namespace quillmoor::front
