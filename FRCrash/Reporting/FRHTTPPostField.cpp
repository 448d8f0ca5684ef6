/*
 * Holds one form field's bytes, its name, and its optional content type and file name, all moved
 * in at construction and read back only through const accessors.
 */
#include "FRCrash/Reporting/FRHTTPPostField.h"

FRHTTPPostField::FRHTTPPostField(fnd::Bytes data, std::string name,
                                 std::optional<std::string> contentType,
                                 std::optional<std::string> filename)
    : data_(std::move(data)),
      name_(std::move(name)),
      contentType_(std::move(contentType)),
      filename_(std::move(filename)) {}

// Makes the field shared, which is how FRHTTPMultipartPostBody holds its fields.
std::shared_ptr<FRHTTPPostField> FRHTTPPostField::data(fnd::Bytes data, std::string name,
                                                       std::optional<std::string> contentType,
                                                       std::optional<std::string> filename) {
  return std::make_shared<FRHTTPPostField>(std::move(data), std::move(name), std::move(contentType),
                                           std::move(filename));
}
