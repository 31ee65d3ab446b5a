// Test helpers shared by the unit tests: a scratch directory, whole-file
// reads and writes, and a capture of the log on stderr.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvo::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Every name in the directory tree, relative to it, sorted; shows leftover temporary files.
  // Links are listed, never followed.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    collect("", names);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void collect(const std::string& prefix, std::vector<std::string>& names) const {
    for (const auto& e : std::filesystem::directory_iterator(path_ + "/" + prefix)) {
      const std::string name = prefix + e.path().filename().string();
      names.push_back(name);
      if (e.symlink_status().type() == std::filesystem::file_type::directory) collect(name + "/", names);
    }
  }

  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Redirects fd 2 to a file for its lifetime; lines() gives the messages without their time stamps.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> out;
    std::istringstream in(readFile(file_));
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  ScratchDir dir_;
  std::string file_;
  int saved_ = -1;
};

// The emulator a cross build's tests run under (qemu-user), or "" natively.
// A test whose subject the emulator does not reproduce skips itself with
// GTEST_SKIP() << "under emulation: " and the reason.
inline std::string emulator() {
  const char* e = std::getenv("KORVO_EMULATOR");
  return e ? e : "";
}

}  // namespace korvo::testing
