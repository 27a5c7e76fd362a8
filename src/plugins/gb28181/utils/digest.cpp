/*
 * Hashes the text with OpenSSL's one-shot MD5 call and spells out the result in hexadecimal.
 */
#include "plugins/gb28181/utils/digest.h"

#include <openssl/evp.h>

namespace plugins::gb28181::utils {

std::string getDigest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0x0a gives "0a", leading zero kept.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace plugins::gb28181::utils
