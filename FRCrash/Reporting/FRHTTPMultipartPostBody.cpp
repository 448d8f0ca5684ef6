/*
 * Builds a multipart/form-data body from fields kept in the order they were appended, all sharing
 * the boundary made once in the constructor. data() encodes them anew on each call. Each field
 * gets a boundary line, a Content-Disposition header with its quoted name and optional file name,
 * an optional Content-Type header, a blank line and then its raw bytes. A closing boundary line
 * ends the body.
 */
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"

#include <uuid/uuid.h>

#include "FRCrash/Reporting/FRAppendUTF8.h"

namespace {

// A fresh random UUID, lower case, without its hyphens.
std::string makeBoundary() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters of hyphenated UUID plus the terminating zero; dropping the four hyphens leaves
  // 32 hex digits.
  char text[37];
  uuid_unparse_lower(uuid, text);
  std::string boundary;
  for (const char* c = text; *c; ++c) {
    if (*c != '-') boundary += *c;
  }
  return boundary;
}

}  // namespace

FRHTTPMultipartPostBody::FRHTTPMultipartPostBody()
    : boundary_(makeBoundary()), contentType_("multipart/form-data; boundary=" + boundary_) {}

std::shared_ptr<FRHTTPMultipartPostBody> FRHTTPMultipartPostBody::body() {
  return std::make_shared<FRHTTPMultipartPostBody>();
}

void FRHTTPMultipartPostBody::appendData(fnd::Bytes data, std::string name,
                                         std::optional<std::string> contentType,
                                         std::optional<std::string> filename) {
  fields_.push_back(FRHTTPPostField::data(std::move(data), std::move(name), std::move(contentType),
                                          std::move(filename)));
}

void FRHTTPMultipartPostBody::appendUTF8String(std::string_view string, std::string name,
                                               std::optional<std::string> contentType,
                                               std::optional<std::string> filename) {
  appendData(fnd::Bytes(string.begin(), string.end()), std::move(name), std::move(contentType),
             std::move(filename));
}

std::string FRHTTPMultipartPostBody::toStringWithQuotesEscaped(std::string_view string) {
  std::string escaped;
  escaped.reserve(string.size());
  for (char c : string) {
    // Only double quotes are escaped; a backslash already in the text stays single, so a"b becomes
    // a\"b.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

fnd::Bytes FRHTTPMultipartPostBody::data() const {
  size_t room = 0;
  // 200 bytes per field is a guess at the size of its headers; the reserve only saves regrowth.
  for (const auto& field : fields_) room += field->data().size() + 200;
  fnd::Bytes body;
  body.reserve(room);
  bool first = true;
  for (const auto& field : fields_) {
    // The CRLF before every boundary line after the first ends the previous field's bytes, which
    // carry no line end of their own.
    if (!first) ::appendUTF8String(body, "\r\n");
    first = false;
    appendUTF8Format(body, "--%@\r\n", boundary_);
    std::string name = toStringWithQuotesEscaped(field->name());
    if (field->filename()) {
      appendUTF8Format(body, "Content-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n",
                       name, toStringWithQuotesEscaped(*field->filename()));
    } else {
      appendUTF8Format(body, "Content-Disposition: form-data; name=\"%@\"\r\n", name);
    }
    if (field->contentType()) appendUTF8Format(body, "Content-Type: %@\r\n", *field->contentType());
    ::appendUTF8String(body, "\r\n");
    body.insert(body.end(), field->data().begin(), field->data().end());
  }
  appendUTF8Format(body, "\r\n--%@--\r\n", boundary_);
  return body;
}
