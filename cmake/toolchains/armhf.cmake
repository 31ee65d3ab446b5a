# Cross build for 32-bit ARM (Debian armhf) with Debian's cross compiler and
# the target's libraries from the multiarch archive (libboost1.81-dev:armhf,
# libgtest-dev:armhf); scripts/cross installs both. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(KORVO_DEB_ARCH armhf)
# Libraries found through pkg-config or the default paths must be the target's,
# never the build machine's (libssl.pc of x86_64 names x86_64 libraries).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
