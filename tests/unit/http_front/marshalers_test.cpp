// Choice of codec by Content-Type and Accept, and the raw-body codec.
#include "cmd/quillmoor_server/front/marshalers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "google/api/httpbody.pb.h"
#include "main.pb.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

namespace api = brindle::quillmoor_server;
using ::quillmoor::test::IsOk;

// Only the headers are filled in; everything else keeps its default.
HttpRequest With(Headers headers) {
  HttpRequest r;
  r.headers = std::move(headers);
  return r;
}

TEST(Marshalers, ChoosesInboundByContentTypeAndOutboundByAccept) {
  const Marshalers m = Marshalers::Standard();
  // Codecs are told apart by address, which works because repeated calls on the same Marshalers
  // object return the same codec objects. The ASSERT below makes sure the two pointers differ, or
  // the table would prove nothing.
  const IMarshaler* json = &m.Default();
  const IMarshaler* raw = &m.Inbound(With({{"Content-Type", "application/zip"}}));
  ASSERT_NE(json, raw);
  struct Case {
    const char* name;
    Headers headers;
    const IMarshaler* inbound;
    const IMarshaler* outbound;
  };
  const Case cases[] = {
      {"no headers", {}, json, json},
      {"json", {{"Content-Type", "application/json"}}, json, json},
      {"zip", {{"Content-Type", "application/zip"}}, raw, raw},
      {"octet-stream with parameters", {{"content-type", "Application/Octet-Stream; charset=x"}}, raw, raw},
      {"x-zip-compressed", {{"Content-Type", "application/x-zip-compressed"}}, raw, raw},
      {"first registered value wins", {{"Content-Type", "text/plain"}, {"Content-Type", "application/zip"}}, raw, raw},
      {"ordinary accept keeps the inbound codec", {{"Content-Type", "application/zip"}, {"Accept", "*/*"}}, raw, raw},
      {"accept * is the default codec", {{"Content-Type", "application/zip"}, {"Accept", "*"}}, raw, json},
      {"accept needs an exact media type", {{"Accept", "application/zip, text/html"}}, json, json},
      {"exact accept picks raw", {{"Accept", "application/zip"}}, json, raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = With(c.headers);
    const IMarshaler& in = m.Inbound(r);
    EXPECT_EQ(&in, c.inbound);
    // The inbound codec is passed in because it is the answer when Accept picks none.
    EXPECT_EQ(&m.Outbound(r, in), c.outbound);
  }
}

TEST(Marshalers, RawBodyDecoderPutsTheWholeBodyIntoAnHttpBody) {
  const Marshalers m = Marshalers::Standard();
  const IMarshaler& raw = m.Inbound(With({{"Content-Type", "application/zip"}}));
  // The length is given because the body contains a zero byte, at which a plain literal would be
  // cut to four bytes.
  std::string body("PK\x03\x04\0\xFF{not json", 15);
  google::api::HttpBody target;
  ASSERT_THAT(raw.NewDecoder(body)->Decode(&target), IsOk());
  EXPECT_EQ(target.data(), body);
  EXPECT_EQ(target.content_type(), "");
  // Any other target is JSON, unknown fields ignored.
  api::EchoReq echo;
  ASSERT_THAT(raw.NewDecoder(R"({"text":"x","y":1})")->Decode(&echo), IsOk());
  EXPECT_EQ(echo.text(), "x");
  // The same bytes that were accepted above fail here, so the type of the target decides how the
  // body is read, not the codec alone.
  EXPECT_FALSE(raw.NewDecoder(body)->Decode(&echo).has_value());
  // The JSON codec reads an HttpBody as JSON, data in Base64.
  google::api::HttpBody json_body;
  ASSERT_THAT(m.Default().NewDecoder(R"({"contentType":"application/zip","data":"UEs="})")->Decode(&json_body), IsOk());
  EXPECT_EQ(json_body.data(), "PK");
}

TEST(Marshalers, BothCodecsWriteAnHttpBodyRawWithItsContentType) {
  const Marshalers m = Marshalers::Standard();
  google::api::HttpBody file;
  file.set_content_type("image/png");
  file.set_data(std::string("\x89PNG\0", 5));
  // The content type comes from the message and not from the codec, so both codecs must give the
  // same answers.
  for (const IMarshaler* c : {&m.Default(), &m.Inbound(With({{"Content-Type", "application/zip"}}))}) {
    EXPECT_EQ(c->ContentType(file), "image/png");
    EXPECT_EQ(c->Marshal(file).value(), file.data());
    EXPECT_EQ(c->ContentType(api::PingRsp()), "application/json");
  }
  api::UploadScenarioArchiveRsp rsp;
  rsp.set_id(12);
  // The codecs differ in how they write ordinary messages: the default one includes the empty
  // error, the raw one leaves unset fields out.
  EXPECT_EQ(m.Default().Marshal(rsp).value(), R"({"error":"","id":12})");
  EXPECT_EQ(m.Inbound(With({{"Content-Type", "application/zip"}})).Marshal(rsp).value(), R"({"id":12})");
}

}  // namespace
}  // namespace quillmoor::front
