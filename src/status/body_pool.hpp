// Reply bodies reuse the memory of earlier ones. A whole-table reply is a few
// hundred kilobytes, and fresh memory for each would cost a page fault per page
// (most of a reply's cost under load). The pool only ever holds buffers that
// were in use at the same time, up to a fixed total; idle connections hold none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvo {

class BodyPool {
 public:
  // A buffer of an earlier reply, emptied; an empty string when there is none.
  std::string take();
  // Keeps `s`'s memory for a later reply, unless it is small or the pool is full.
  void give(std::string s);

 private:
  static constexpr std::size_t kMinKept = 16 * 1024;
  static constexpr std::size_t kMaxPooledBytes = 32u << 20;
  std::vector<std::string> free_;
  std::size_t pooledBytes_ = 0;
};

}  // namespace korvo
