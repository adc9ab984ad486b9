// Language tags as RFC 8216 asks (RFC 5646): an input's ISO 639-2 code ("eng", "fre",
// "ger") becomes the two-letter code where ISO 639-1 has one ("en", "fr", "de"), and a
// rendition the input gives no title is named in its language ("English", "Français").
#pragma once

#include <string>

// `tag` with its primary subtag in its shortest form, in lower case; subtags after it as
// they were ("fre-CA" -> "fr-CA"). A code without a two-letter form stays ("gsw").
std::string rfc5646_tag(const std::string& tag);

// The language's name, in that language where known ("de" and "ger" -> "Deutsch"); ""
// for a code the list does not hold.
std::string language_name(const std::string& tag);
