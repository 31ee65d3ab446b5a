// The body pool's bookkeeping: what it keeps and how much in all.
#include "status/body_pool.hpp"

#include <utility>

namespace korvo {

std::string BodyPool::take() {
  if (free_.empty()) return {};
  std::string s = std::move(free_.back());
  free_.pop_back();
  pooledBytes_ -= s.capacity();
  return s;
}

void BodyPool::give(std::string s) {
  if (s.capacity() < kMinKept || pooledBytes_ + s.capacity() > kMaxPooledBytes) return;
  s.clear();
  pooledBytes_ += s.capacity();
  free_.push_back(std::move(s));
}

}  // namespace korvo
