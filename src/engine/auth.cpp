/*
 * Decides whether a publisher's or subscriber's request may go ahead by checking the expiry first,
 * then the form of the secret, then the secret against a freshly computed digest. Each failed step
 * logs its own reason, in Chinese or English by the configured language, yet returns the same
 * ErrAuth, so only the log tells the causes apart. Nothing is kept between calls.
 */
#include "engine/auth.h"

#include "engine/config/settings.h"
#include "engine/stream_errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <string>

namespace engine {

namespace {
int AuthHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<uint8_t, 16> Md5(std::string_view text) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}
}  // namespace

util::Error CheckAuthKey(std::string_view key, std::string_view streamPath, std::string_view secret,
                         std::string_view expire, const log::Logger& logger,
                         std::chrono::system_clock::time_point now) {
  const bool zh = config::LangZh();
  int64_t exp = 0;
  auto [end, ec] = std::from_chars(expire.data(), expire.data() + expire.size(), exp, 16);
  // The whole text must be a number: "12x" stops before the x, so it is reported as expired. An
  // expiry equal to the current second still passes.
  bool parsed = ec == std::errc() && end == expire.data() + expire.size() && !expire.empty();
  if (!parsed || exp < std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) {
    logger.Error(zh ? "鉴权失败，时间戳过期了" : "auth failed expired", {log::Str("expire", std::string(expire))});
    return ErrAuth;
  }
  // The digit loop below reads indices 0 to 31 and relies on this length.
  if (secret.size() != 32) {
    logger.Error(zh ? "鉴权失败,密文应该是32位长度" : "auth failed secret length must be 32",
                 {log::Str("secret", std::string(secret))});
    return ErrAuth;
  }
  std::array<uint8_t, 16> given{};
  bool ok = true;
  for (size_t i = 0; i < 16; ++i) {
    int hi = AuthHex(secret[2 * i]), lo = AuthHex(secret[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    given[i] = uint8_t(hi * 16 + lo);
  }
  // The expiry is hashed as the text received, so another letter case or a leading zero gives
  // another digest.
  std::string text;
  text.append(key).append(streamPath).append(expire);
  auto want = Md5(text);
  // Constant time: the secret is compared against a digest of the key.
  if (!ok || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0) {
    logger.Error(zh ? "鉴权失败,密文不匹配" : "auth failed invalid secret ", {log::Str("secret", std::string(secret))});
    return ErrAuth;
  }
  return {};
}

}  // namespace engine
