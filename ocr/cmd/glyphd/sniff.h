// Content sniffing: what an upload that no image decoder claims looks like,
// for the text of its refusal. A pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace glyphd {

// The content type of `data` by the WHATWG MIME Sniffing rules (at most the
// first 512 bytes are looked at).
std::string sniffContentType(std::span<const uint8_t> data);

}  // namespace glyphd
