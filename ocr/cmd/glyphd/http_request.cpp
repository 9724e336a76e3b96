/*
 * Forwards HttpRequest's accessors to the fields of its Impl, and its body reads and limits to the
 * connection behind it; HttpResponse keeps its headers as an ordered list of name-value pairs.
 */
#include "http_request.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

#include "connection.h"

namespace glyphd {

std::string_view HttpRequest::method() const { return impl_->method; }
std::string_view HttpRequest::target() const { return impl_->target; }
std::string_view HttpRequest::rawPath() const { return impl_->rawPath; }
// A raw path that percentDecode rejects gives an empty string.
std::string HttpRequest::path() const { return percentDecode(impl_->rawPath, false).value_or(""); }
std::string_view HttpRequest::rawQuery() const { return impl_->rawQuery; }
int HttpRequest::version() const { return impl_->version; }
int64_t HttpRequest::contentLength() const { return impl_->contentLength; }
bool HttpRequest::chunked() const { return impl_->chunked; }
const std::string& HttpRequest::remoteAddress() const { return impl_->remote; }
RequestContext& HttpRequest::context() { return *impl_->context; }
std::string_view HttpRequest::header(std::string_view name) const { return fieldValue(impl_->headers, name); }
std::vector<std::string_view> HttpRequest::headers(std::string_view name) const {
  return fieldValues(impl_->headers, name);
}

// The awaitable returned is the connection's own, so nothing is read until the caller awaits it.
boost::asio::awaitable<Result<size_t>> HttpRequest::readBody(std::span<uint8_t> buf) {
  return impl_->conn->readBody(buf);
}

void HttpRequest::limitBody(int64_t maxBytes) { impl_->conn->limitBody(maxBytes); }

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  // Each entry whose name matches in any letter case is removed first, so
  // setHeader("content-type", v) after "Content-Type" leaves one entry, v, at the end of the list.
  std::erase_if(headers_, [&](const auto& h) { return boost::beast::iequals(h.first, name); });
  headers_.emplace_back(name, value);
}

std::string_view HttpResponse::header(std::string_view name) const { return fieldValue(headers_, name); }

}  // namespace glyphd
