// Percent-escaping of text for use inside a URL.
//
// Characters that may stand in a URL stay as they are: RFC 3986's unreserved characters
// (A-Z a-z 0-9 - . _ ~) and its reserved ones (: / ? # [ ] @ ! $ & ' ( ) * + , ; =), so a text that
// already has URL structure keeps it. Every other byte of the UTF-8 text is written as "%XX" with
// upper-case hexadecimal digits: controls, space, " % < > \ ^ ` { | }, DEL and every byte of a
// non-ASCII character. "%" itself is escaped: the input is plain text, not an escaped URL.
//
// libcurl's escaping would also escape the reserved characters, which must stay, hence our own.
#pragma once

#include <string>
#include <string_view>

std::string URLEncoded(std::string_view string);
