/*
 * Counts failed sign-ins in fixed time windows, per account and per client address, in one map
 * under one mutex. refusal() only reads the counts, while failed() and succeeded() change them.
 * clientAddress() works out which address a request came from.
 */
#include "sign_in_guard.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace dv::server {

// The caller must hold mutex_. With windowSeconds 60, a key at its limit whose window started at
// 100 waits 30 at time 130.
std::optional<int64_t> SignInGuard::waitLocked(const std::string& key, int limit, int64_t now) {
  auto found = windows_.find(key);
  if (found == windows_.end() || now - found->second.start >= limits_.windowSeconds) return std::nullopt;
  if (found->second.failures < limit) return std::nullopt;
  return std::max<int64_t>(1, found->second.start + limits_.windowSeconds - now);
}

void SignInGuard::countLocked(const std::string& key, int64_t now) {
  if (windows_.size() >= limits_.maxTracked && !windows_.contains(key)) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= limits_.windowSeconds; });
    // If no window has expired, the one that started earliest goes, so the map stays bounded.
    if (windows_.size() >= limits_.maxTracked)
      windows_.erase(std::min_element(windows_.begin(), windows_.end(),
                                      [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
  }
  auto& window = windows_[key];
  // Later failures don't move start, so they never prolong a wait.
  if (now - window.start >= limits_.windowSeconds) window = {now, 0};
  ++window.failures;
}

std::optional<int64_t> SignInGuard::refusal(const std::string& username, const std::string& address) {
  int64_t now = clock_();
  std::lock_guard lock(mutex_);
  auto account = waitLocked("u:" + username, limits_.perAccount, now);
  auto from = waitLocked("a:" + address, limits_.perAddress, now);
  // The longer wait satisfies both limits.
  if (account && from) return std::max(*account, *from);
  return account ? account : from;
}

void SignInGuard::failed(const std::string& username, const std::string& address) {
  int64_t now = clock_();
  std::lock_guard lock(mutex_);
  countLocked("u:" + username, now);
  countLocked("a:" + address, now);
}

void SignInGuard::succeeded(const std::string& username) {
  std::lock_guard lock(mutex_);
  // The address keeps its count, so one good sign-in doesn't clear failures against other
  // accounts.
  windows_.erase("u:" + username);
}

std::string clientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  if (forwardedFor.empty() || std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end())
    return peer;
  std::string_view list = forwardedFor;
  // Proxies append, so earlier entries may be the client's own: "a, b" gives "b".
  auto comma = list.rfind(',');
  std::string_view last = trimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1));
  return last.empty() ? peer : std::string(last);
}

}  // namespace dv::server
