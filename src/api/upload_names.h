// Names of stored uploads: random, so concurrent uploads never meet and a
// client cannot choose a path, with an extension cleaned from the client's
// file name so viewers still recognise the type.
#pragma once

#include <string>
#include <string_view>

namespace vorby::api {

// The extension for a stored upload, from the client's file name: the text
// after the last "." of its last "/"-separated element, lower-cased, with
// every character but a-z and 0-9 dropped; "." and that when 1 to 16
// characters remain, else ".bin".
std::string sanitizeExt(std::string_view filename);

// 32 lower-case hexadecimal digits from 16 random bytes, followed by ext;
// empty when the random source cannot be initialised.
std::string randomName(std::string_view ext);

}  // namespace vorby::api
