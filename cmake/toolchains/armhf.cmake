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
