/*
 * Looks up the URL that belongs to a stream path for pulling or pushing, and keeps the pointer to
 * the engine's record. The Check methods and AddPush share FieldsLock: readers hold it shared
 * while LookupStreamURL copies the URL out, and AddPush holds it exclusively. Global stays null
 * until InitDefaultHttp runs.
 */
#include "engine/config/settings.h"

#include "engine/http/router.h"

#include <mutex>

namespace engine::config {

Engine* Global = nullptr;

bool LangZh() { return !Global || Global->LogLang == "zh"; }

std::string LookupStreamURL(const std::map<std::string, std::string>& m, bool enableRegexp,
                            std::string_view streamPath) {
  if (m.empty()) return {};
  if (auto it = m.find(std::string(streamPath)); it != m.end()) return it->second;
  if (!enableRegexp) return {};
  std::vector<std::string> groups;
  for (auto& [pattern, url] : m) {
    // Patterns are tried in key order, and one that does not compile is skipped like one that does
    // not match.
    auto re = Regexp::Compile(pattern);
    if (!re || !re->Find(streamPath, &groups)) continue;
    std::string out = url;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::string token = "$" + std::to_string(i);
      std::string replaced;
      std::size_t pos = 0;
      while (true) {
        auto p = out.find(token, pos);
        if (p == std::string::npos) break;
        replaced.append(out, pos, p - pos);
        replaced += groups[i];
        // Continues after the token, so inserted text is not searched again for the same token.
        pos = p + token.size();
      }
      replaced.append(out, pos);
      out = std::move(replaced);
    }
    return out;
  }
  return {};
}

// The lists change only through the settings tree (see FieldsLock).
std::string Pull::CheckPullOnStart(std::string_view streamPath) const {
  std::shared_lock lk(FieldsLock());
  return LookupStreamURL(PullOnStart, EnableRegexp, streamPath);
}

std::string Pull::CheckPullOnSub(std::string_view streamPath) const {
  std::shared_lock lk(FieldsLock());
  return LookupStreamURL(PullOnSub, EnableRegexp, streamPath);
}

std::string Push::CheckPush(std::string_view streamPath) const {
  std::shared_lock lk(FieldsLock());
  return LookupStreamURL(PushList, EnableRegexp, streamPath);
}

void Push::AddPush(std::string url, std::string streamPath) {
  std::unique_lock lk(FieldsLock());
  // An existing URL for the same path is overwritten.
  PushList[std::move(streamPath)] = std::move(url);
}

void Engine::InitDefaultHttp() {
  Global = this;
  // Handlers registered on this record earlier are dropped with the old router.
  HTTP.ResetRouter();
  HTTP.ListenAddrTLS = ":8443";
  HTTP.ListenAddr = ":8080";
}

}  // namespace engine::config
