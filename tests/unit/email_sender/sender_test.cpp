// The checks Send makes before it dials; the SMTP session itself is covered by the integration
// tests against the test mail server.
#include <gtest/gtest.h>

#include "internal/modules/email_sender/email_sender.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::email_sender {
namespace {

using ::quillmoor::test::FailsWith;

// Both header settings lose their line breaks and NUL characters but keep the text around them, so
// "Bcc: y" ends up as part of the reply address instead of a header of its own.
TEST(NewSender, CleansTheHeaderSettingsAndDefaultsTheTimeout) {
  // The length of 15 is given because a plain literal would stop at its first NUL. It takes in the
  // written NUL and the literal's own terminator, so 2 line-break characters and 2 NULs go and 11
  // characters remain.
  auto s = NewSender("h", "1", "bot@x", "pw", std::string("Quill\r\nBcc: x\0", 15), "help@x\r\nBcc: y",
                     std::chrono::nanoseconds(0));
  EXPECT_EQ(s->from(), "bot@x");
  EXPECT_EQ(s->from_name(), "QuillBcc: x");
  EXPECT_EQ(s->reply_to(), "help@xBcc: y");
  EXPECT_EQ(s->timeout(), std::chrono::seconds(10));
  // A negative timeout gets the same default as zero, while a positive one below the default, such
  // as 250 ms, is kept.
  EXPECT_EQ(NewSender("h", "1", "u", "p", "", "", -std::chrono::seconds(5))->timeout(), std::chrono::seconds(10));
  EXPECT_EQ(NewSender("h", "1", "u", "p", "", "", std::chrono::milliseconds(250))->timeout(),
            std::chrono::milliseconds(250));
}

// The first case fails both checks, and the recipient's error is the one returned, which fixes the
// order.
TEST(Send, ChecksRecipientThenSubjectBeforeDialling) {
  // Port 1 on an address nothing listens on: reaching the dial would show in the error.
  auto s = NewSender("127.0.0.1", "1", "bot@x", "pw", "", "", std::chrono::seconds(1));
  const std::pair<Message, const char*> cases[] = {
      {{.To = "bad", .Subject = ""}, "email: некорректный адрес получателя: mail: missing @ in addr-spec"},
      {{.To = "a@b\r\nBcc: c@d", .Subject = "s"},
       "email: некорректный адрес получателя: mail: expected single address"},
      {{.To = "a@b", .Subject = ""}, "email: пустая тема письма"},
      {{.To = "a@b", .Subject = "\r\n\0"}, "email: пустая тема письма"},
  };
  // The assertion has to come first: a result that holds a value has no error to read.
  for (const auto& [msg, want] : cases) {
    auto r = s->Send(Context(), msg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), want);
  }
}

// The address in the text is the joined host and port. An IPv6 host is put in brackets, so "::1"
// with no port reads "[::1]:", and the message's own colon follows it.
TEST(Send, EmptyHostOrPortFailAtTheDial) {
  Message msg{.To = "a@b", .Subject = "s", .Body = "b"};
  auto no_host = NewSender("", "465", "u", "p", "", "", std::chrono::seconds(1))->Send(Context(), msg);
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().Text(), "email: smtp dial :465: missing host");
  auto no_port = NewSender("::1", "", "u", "p", "", "", std::chrono::seconds(1))->Send(Context(), msg);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "email: smtp dial [::1]:: missing port");
}

// Recipient and subject are valid here, so Send gets as far as the dial, and the error names the
// address as well as matching ErrCanceled.
TEST(Send, AnEndedContextStopsTheDial) {
  std::shared_ptr<CancelSource> cancel;
  Context ctx = Context().WithCancel(&cancel);
  cancel->Cancel();
  auto r = NewSender("localhost", "465", "u", "p", "", "", std::chrono::seconds(1))
               ->Send(ctx, Message{.To = "a@b", .Subject = "s"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, FailsWith(ErrCanceled));
  EXPECT_EQ(r.error().Text(), "email: smtp dial localhost:465: context canceled");
}

}  // namespace
}  // namespace quillmoor::email_sender
