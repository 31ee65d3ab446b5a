# Sourced by the benchmark scripts: with KORVO_CROSS=armhf (or arm64) they
# build for that architecture in build-bench-<arch> and run the daemon under
# qemu-user. Figures under emulation say nothing about a board's speed: such a
# run only shows that the benchmark's scenario works on the target.
cross=${KORVO_CROSS:-}
emulator=()
crossArgs=()
if [ -n "$cross" ]; then
  case "$cross" in
    armhf) emulator=(qemu-arm-static) ;;
    arm64) emulator=(qemu-aarch64-static) ;;
    *) echo "KORVO_CROSS: armhf or arm64" >&2; exit 2 ;;
  esac
  scripts/cross "$cross" --install-only
  crossArgs=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$cross.cmake")
fi
