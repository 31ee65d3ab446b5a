// Opening the TLS and users module: its path from /proc/self/exe and the
// names fixed at build time, dlopen once, dlsym per entry.
#include "util/secure_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace korvo {

namespace {

// The running executable's folder; under qemu-user, the emulated program's.
// Plain calls rather than std::filesystem, which would add to the binary.
std::string executableFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return ".";
  std::string exe(buf, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

bool isPresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// `folder` followed by `relative`, each leading "../" of it taking off one of
// `folder`'s last names: "/usr/bin" and "../lib/korvo" give "/usr/lib/korvo".
std::string joined(std::string folder, std::string_view relative) {
  while (relative.starts_with("../") && folder.starts_with('/') && folder != "/") {
    const std::size_t slash = folder.rfind('/');
    folder.erase(slash == 0 ? 1 : slash);
    relative.remove_prefix(3);
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + std::string(relative);
}

}  // namespace

std::string secureModulePath() {
  const std::string folder = executableFolder();
  const std::string beside = folder + "/" KORVO_SECURE_MODULE_NAME;
  if (isPresent(beside)) return beside;
  return joined(folder, KORVO_SECURE_MODULE_RELDIR "/" KORVO_SECURE_MODULE_NAME);
}

void* secureModuleSymbol(const char* symbol, std::string& error) {
  // Opened once: a module that failed to load is not tried again, so every
  // asker gets the same answer. The loop thread is the only caller.
  static std::string path;
  static std::string openError;
  static void* handle = [] {
    path = secureModulePath();
    // Every symbol bound now: a module that does not fit this daemon fails here, not mid-request.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      openError = why ? why : "unknown error";
    }
    return h;
  }();
  if (!handle) {
    error = "cannot load the TLS and users module " + path + ": " + openError;
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (!address) {
    const char* why = ::dlerror();
    error = "the TLS and users module " + path + " has no " + symbol + (why ? std::string(": ") + why : "");
  }
  return address;
}

}  // namespace korvo
