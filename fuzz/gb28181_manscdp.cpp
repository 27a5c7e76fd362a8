// MANSCDP and NOTIFY bodies and invite answers, as devices send them: any bytes, any charset.
#include "plugins/gb28181/invite_options.h"
#include "plugins/gb28181/manscdp.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  plugins::gb28181::MessageRecord m;
  (void)plugins::gb28181::DecodeWithFallback(body, m);
  plugins::gb28181::NotifyRecord n;
  (void)plugins::gb28181::DecodeWithFallback(body, n);
  (void)plugins::gb28181::ParseInviteAnswer(body);
  return 0;
}
