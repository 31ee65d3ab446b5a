# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compiler and
# the target's libraries from the multiarch archive (libboost1.81-dev:arm64,
# libgtest-dev:arm64); scripts/cross installs both. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(KORVO_DEB_ARCH arm64)
# Libraries found through pkg-config or the default paths must be the target's,
# never the build machine's (libssl.pc of x86_64 names x86_64 libraries).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
