// What a push service (the hub's stand-in) reads from outside: an aes128gcm
// body and a VAPID Authorization header. Whatever arrives, both give an error
// or a result, never a crash; a body that decrypts is at least its header,
// record tag and delimiter longer than what it carried.
#include <string>

#include "fuzz/fuzz_check.h"
#include "webpush/message.h"
#include "webpush/vapid.h"

namespace {

// A fixed receiver: the RFC 8291 example's user agent key and auth secret.
const vorby::webpush::P256Key& receiver() {
  static const auto key = vorby::webpush::P256Key::fromPrivate(std::string(
      "\xab\x57\x57\xa7\x0d\xd4\xa5\x3e\x55\x3a\x6b\xbf\x71\xff\xef\xea\x28\x74\xec\x07\xa6"
      "\xb3\x79\xe3\xc4\x8f\x89\x5a\x02\xdc\x33\xde",
      32));
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  auto plain = vorby::webpush::decryptMessage(
      in, receiver(), "\x05\x30\x59\x32\xa1\xc7\xea\xbe\x13\xb6\xce\xc9\xfd\xa4\x88\x82");
  if (plain)
    FUZZ_CHECK(plain->size() + 86 + 16 + 1 <= in.size(), "a message is shorter than its body");
  auto v = vorby::webpush::verifyVapidAuthorization(in, "https://push.example.net", 1'800'000'000);
  if (v) FUZZ_CHECK(v->publicKey.size() == 65, "a verified key is a P-256 point");
  (void)vorby::webpush::parseSubscriptionKeys(in.substr(0, size / 2), in.substr(size / 2));
  return 0;
}
