// A multipart/form-data request body: fields appended in order, encoded with a boundary of 32
// random lowercase hex digits that is fixed when the body is made (so two bodies never share
// one), and the matching Content-Type header value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FRCrash/Reporting/FRHTTPPostField.h"
#include "platform/foundation/Value.h"

class FRHTTPMultipartPostBody {
 public:
  FRHTTPMultipartPostBody();
  static std::shared_ptr<FRHTTPMultipartPostBody> body();

  void appendData(fnd::Bytes data, std::string name,
                  std::optional<std::string> contentType = std::nullopt,
                  std::optional<std::string> filename = std::nullopt);
  // The text's UTF-8 bytes, without a terminating zero.
  void appendUTF8String(std::string_view string, std::string name,
                        std::optional<std::string> contentType = std::nullopt,
                        std::optional<std::string> filename = std::nullopt);

  // The encoded body. A body without fields is only the closing boundary line.
  fnd::Bytes data() const;
  // "multipart/form-data; boundary=" and the boundary.
  const std::string& contentType() const { return contentType_; }
  const std::string& boundary() const { return boundary_; }
  const std::vector<std::shared_ptr<FRHTTPPostField>>& fields() const { return fields_; }

  // Every double quote preceded by a backslash, as a quoted header parameter needs.
  static std::string toStringWithQuotesEscaped(std::string_view string);

 private:
  std::string boundary_;
  std::string contentType_;
  std::vector<std::shared_ptr<FRHTTPPostField>> fields_;
};
