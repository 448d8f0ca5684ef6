// One field of a multipart/form-data body: its bytes, its form name, and optionally the content
// type and file name announced for it. Immutable once made.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class FRHTTPPostField {
 public:
  FRHTTPPostField(fnd::Bytes data, std::string name, std::optional<std::string> contentType,
                  std::optional<std::string> filename);

  static std::shared_ptr<FRHTTPPostField> data(fnd::Bytes data, std::string name,
                                               std::optional<std::string> contentType,
                                               std::optional<std::string> filename);

  const fnd::Bytes& data() const { return data_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& contentType() const { return contentType_; }
  const std::optional<std::string>& filename() const { return filename_; }

 private:
  fnd::Bytes data_;
  std::string name_;
  std::optional<std::string> contentType_;
  std::optional<std::string> filename_;
};
