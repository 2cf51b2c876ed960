// Media-type sniffing by the WHATWG MIME Sniffing Standard ("rules for identifying an unknown
// MIME type", with scriptable types sniffed), as HTTP servers apply it to a response body.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmoor::mime {

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of content judged by its first bytes: markup first ("text/html;
// charset=utf-8", "text/xml; charset=utf-8"), then PDF, PostScript, text with a byte-order
// mark, images, audio and video, fonts, archives; else "text/plain; charset=utf-8" when no
// binary byte occurs and "application/octet-stream" when one does. Empty content is text.
std::string_view Sniff(std::string_view content);

}  // namespace quillmoor::mime
