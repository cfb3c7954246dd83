#include "api/upload_names.h"

#include <sodium.h>

#include "base/encoding.h"

namespace vorby::api {

std::string sanitizeExt(std::string_view filename) {
  std::string_view base = filename.substr(filename.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string ext;
  for (char c : base.substr(dot + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext.push_back(c);
  }
  if (ext.empty() || ext.size() > 16) return ".bin";
  return "." + ext;
}

std::string randomName(std::string_view ext) {
  if (sodium_init() < 0) return "";
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return toHex(std::span<const uint8_t>(bytes)) + std::string(ext);
}

}  // namespace vorby::api
