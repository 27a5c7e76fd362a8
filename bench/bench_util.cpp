/*
 * Builds start-code-delimited units from pseudo-random bytes, and reads a process's CPU time and
 * memory from the text files in /proc, giving 0 when those cannot be opened.
 */
#include "bench_util.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace bench {

void AppendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

std::vector<uint8_t> Slice(uint8_t header, size_t n, uint32_t seed) {
  std::vector<uint8_t> s(n);
  s[0] = header;
  // The seed must not be 0: shifts and xors would keep it 0.
  uint32_t x = seed;
  for (size_t i = 1; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = uint8_t(x);
    // After 00 00 a byte of 0 to 3 becomes 0x80, so 00 00 01 turns into 00 00 80.
    if (i >= 2 && s[i - 1] == 0 && s[i - 2] == 0 && s[i] <= 3) s[i] = 0x80;
  }
  return s;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ')', so the fields are counted from the last
  // one.
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = rp + 2;
  while (pos < s.size()) {
    auto sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  // Fields after the name: state is [0]; utime [11], stime [12].
  if (fields.size() < 13) return 0;
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

size_t ProcessRssBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;  // kB
  }
  return 0;
}

}  // namespace bench
