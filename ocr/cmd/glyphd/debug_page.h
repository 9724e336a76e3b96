// The debug page: one self-contained HTML page for trying recognition by
// hand in a browser. The page posts the chosen picture to "/ocr?boxes=1"
// from its own script and draws the answer's line and character boxes over
// the picture; the server only fills in three texts.
#pragma once

#include <string>
#include <string_view>

namespace glyphd {

// The "Content-Type" of every answer that carries the page.
inline constexpr std::string_view kDebugPageContentType = "text/html; charset=utf-8";

// Returns the whole page, ready to be written in one write with status 200
// and kDebugPageContentType (the caller sets that header and nothing else).
// Each text is HTML-escaped ("&" "'" "<" ">" and the double quotation mark
// become "&amp;" "&#39;" "&lt;" "&gt;" "&#34;"; nothing else changes, a "%"
// stays a "%") and shown as text:
//   fileName   after "文件：" in the meta line,
//   errorText  in the error line (red),
//   outputText in the read-only output box, exactly (line feeds kept).
// What the routes pass:
//   GET pages                      ("", "", "")
//   POST /debug/ocr, slot busy     ("", "server busy", "")
//   declared length over the limit ("", "payload too large", "")
//   intake, decode or recognition failed (file name, error text, "")
//   success                        (file name, "", "format=png elapsedMs=12\n" + text)
std::string renderDebugPage(std::string_view fileName, std::string_view errorText,
                            std::string_view outputText);

}  // namespace glyphd
