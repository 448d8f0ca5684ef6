#include "FRCrash/Reporting/FRAppendUTF8.h"

// Texts are held as UTF-8 throughout, so their bytes go in as they stand.
void appendUTF8String(fnd::Bytes& data, std::string_view string) {
  data.insert(data.end(), string.begin(), string.end());
}

void appendUTF8String(fnd::Bytes& data, const char* string) {
  if (string != nullptr) appendUTF8String(data, std::string_view(string));
}
