# Cross build for 32-bit ARM, soft-float calling convention (Debian armel:
# ARMv5TE, so every Pi, the ARMv6 Pi 1, Zero and Zero W included). Linked
# statically (CORVEXD_STATIC), such a program runs on armhf systems too. The
# tests run on an emulated ARM1176, the Pi 1's and Zero's processor.
set(CORVEXD_TRIPLET arm-linux-gnueabi)
set(CORVEXD_PROCESSOR arm)
set(CORVEXD_QEMU qemu-arm -cpu arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
