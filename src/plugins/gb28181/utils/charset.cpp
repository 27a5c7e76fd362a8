#include "plugins/gb28181/utils/charset.h"
#include "engine/util/text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <strings.h>

namespace plugins::gb28181::utils {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Converts with iconv. Without replace it fails on the first invalid or incomplete sequence;
// with it each bad byte becomes U+FFFD and conversion goes on from the next one.
Result<std::string> Convert(const char* from, std::string_view in, bool replace) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Error(std::string("unsupported charset: ") + from);
  std::string out;
  out.reserve(in.size() * 3 / 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  std::array<char, 4096> buf;
  Error err;
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), buf.size() - room);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (replace) {
        out.append(kReplacement);
        // A cut multi-byte character may hide a valid ASCII byte behind its lead: skip one.
        ++src;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      err = Error(errno == EINVAL ? "encoding: truncated input" : "encoding: invalid input");
      break;
    }
  }
  iconv_close(cd);
  if (err) return err;
  return out;
}

// Character-set labels as browsers and XML decoders name them; gb2312 and its aliases decode
// as GBK, which is a superset.
const char* IconvName(const std::string& label) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"gbk", "GBK"},          {"gb2312", "GBK"},        {"gb_2312", "GBK"},     {"gb_2312-80", "GBK"},
      {"chinese", "GBK"},      {"csgb2312", "GBK"},      {"x-gbk", "GBK"},       {"iso-ir-58", "GBK"},
      {"csiso58gb231280", "GBK"}, {"cp936", "GBK"},      {"gb18030", "GB18030"}, {"big5", "BIG5"},
      {"iso-8859-1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"}, {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
  };
  for (auto& [l, name] : kLabels) {
    if (label == l) return name;
  }
  return nullptr;
}

}  // namespace

Result<std::string> GbkToUtf8(std::string_view in) { return Convert("GBK", in, false); }

bool IsUtf8Label(std::string_view label) {
  auto l = engine::util::ToLower(label);
  return l.empty() || l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8";
}

Result<std::string> ToUtf8(std::string_view label, std::string_view in) {
  if (IsUtf8Label(label)) {
    if (!ValidUtf8(in)) return Error("invalid UTF-8");
    return std::string(in);
  }
  auto l = engine::util::ToLower(label);
  const char* name = IconvName(l);
  if (!name) return Error("unsupported charset: " + std::string(label));
  // Devices cut names mid-character in fixed-size fields; one bad byte must not lose the body.
  return Convert(name, in, true);
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string XmlEncodingLabel(std::string_view doc) {
  // Skip a UTF-8 byte-order mark and leading blanks.
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  while (!doc.empty() && (doc.front() == ' ' || doc.front() == '\t' || doc.front() == '\r' || doc.front() == '\n')) {
    doc.remove_prefix(1);
  }
  if (doc.substr(0, 5) != "<?xml") return {};
  auto end = doc.find("?>");
  if (end == std::string_view::npos) return {};
  auto decl = doc.substr(0, end);
  auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  auto rest = decl.substr(pos + 8);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return {};
  rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return {};
  char q = rest.front();
  rest.remove_prefix(1);
  auto close = rest.find(q);
  if (close == std::string_view::npos) return {};
  return std::string(rest.substr(0, close));
}

}  // namespace plugins::gb28181::utils
