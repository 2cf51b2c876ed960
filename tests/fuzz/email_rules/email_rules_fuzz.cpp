// Any bytes as the e-mail of a sign-up, a log-in or a reset. Normalising twice changes nothing
// more; an e-mail the check accepts is a single bare address: no white space at its ends, no
// control character (a tab only inside quotes), no display name, and it parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/smtp/address.h"
#include "internal/services/users_service/users_service.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string email = users_service::normalizeEmail(raw);
  if (users_service::normalizeEmail(email) != email) std::abort();
  if (!users_service::validateEmail(email)) return 0;
  if (email.empty() || email.front() == ' ' || email.back() == ' ') std::abort();
  for (unsigned char c : email) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) std::abort();  // a tab may stand in a quoted local part
  }
  Result<smtp::Mailbox> box = smtp::ParseMailbox(email);
  if (!box || !box->Name.empty() || box->AddrSpec != email) std::abort();
  return 0;
}
