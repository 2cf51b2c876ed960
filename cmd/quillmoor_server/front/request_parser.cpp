#include "cmd/quillmoor_server/front/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace quillmoor::front {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::uint32_t head_limit) : head_limit_(head_limit) { header_limit(head_limit); }

bool RequestParser::Ready(std::string_view waiting) const {
  constexpr std::size_t kShortestLastChunk = 5;  // "0\r\n\r\n"
  if (waiting.empty()) return false;
  if (!is_header_done() || !chunked() || waiting.size() >= kShortestLastChunk) return true;
  // The last chunk is "0" after the line break that ends the chunk before it.
  if (waiting == "\r") return false;
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
  return !waiting.empty() && waiting[0] != '0';
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field field, string_view name, string_view value, error_code& ec) {
  // As a field takes room on the wire: name, ": ", value, CRLF.
  std::size_t size = name.size() + value.size() + 4;
  if (in_trailer_) {
    // Trailers are checked by the same figure as the head, and dropped: nothing reads them.
    trailer_bytes_ += size;
    if (trailer_bytes_ > head_limit_) ec = http::error::header_limit;
    return;
  }
  if (size > head_limit_) {
    ec = http::error::header_limit;
    return;
  }
  if (field == http::field::transfer_encoding) {
    ++transfer_encodings_;
    chunked_field_ = boost::beast::iequals(value, "chunked");
  }
  fields_.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encodings_ > 0 && !(transfer_encodings_ == 1 && chunked_field_)) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // Nothing reserved from it: a client may declare what it never sends. It only caps growth.
  if (content_length) declared_ = *content_length;
}

std::size_t RequestParser::Append(string_view part, error_code& ec) {
  try {
    std::size_t need = body_.size() + part.size();
    if (need > body_.capacity()) {
      // Doubling, but never past the declared length: the memory a body holds stays within
      // twice what has arrived and within what was declared.
      std::size_t grown = std::max(need, 2 * body_.capacity());
      if (declared_ && *declared_ >= need) grown = static_cast<std::size_t>(std::min<std::uint64_t>(grown, *declared_));
      // A fresh string: reserve() on this one would round up to twice its capacity anyway.
      std::string larger;
      larger.reserve(grown);
      larger.append(body_);
      body_.swap(larger);
    }
    body_.append(part.data(), part.size());
  } catch (const std::bad_alloc&) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return 0;
  } catch (const std::length_error&) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return 0;
  }
  return part.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Append(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  if (size == 0) in_trailer_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Append(body, ec);
}

}  // namespace quillmoor::front
