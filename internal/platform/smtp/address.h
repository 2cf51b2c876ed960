// RFC 5322 mailbox check (RFC 6532: UTF-8 allowed), for the one recipient of a letter.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::smtp {

// One mailbox: "addr@domain", "Name <addr@domain>" or "<addr@domain>", with comments and
// white space where the grammar allows them.
struct Mailbox {
  std::string Name;      // the display name as written (quotes kept), empty when there is none
  std::string AddrSpec;  // local-part "@" domain, as written, without comments or white space
};

// Parses text as exactly one mailbox. Errors describe the fault in the parser's own words
// ("mail: missing @ in addr-spec", ...). Control characters are never part of a mailbox.
Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace quillmoor::smtp
