# Toolchain for the boot image: bare-metal 32-bit ARM, freestanding C++.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_OBJDUMP arm-none-eabi-objdump)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The image's own code is built for ARMv4, the oldest cores it serves (no BX,
# BLX or CLZ; returns are "mov pc, lr"), and so runs on every later core too;
# code for newer cores sits in assembly behind the processor-table dispatch.
# Debian's armel libfdt is ARMv5TE code: it runs only when a device tree is
# passed, which ARMv4 boards started with a tag list never do.
#  -marm                   ARM state only: the start path and cache code are ARM state
#  -mfloat-abi=soft        no floating point anywhere (UEFI firmware leaves the FPU off)
#  -mno-unaligned-access   the image runs with the MMU off, where unaligned accesses fault
#  -fno-short-enums        matches Debian's armel libfdt, which uses int-sized enums
#  -fpic                   the image runs at any address
#  -fno-tree-loop-distribute-patterns  keeps byte loops from turning into library calls
set(TAVIK_IMAGE_FLAGS
  "-marm -march=armv4 -mfloat-abi=soft -mno-unaligned-access -fno-short-enums \
-ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-unwind-tables \
-fno-asynchronous-unwind-tables -fpic -fno-plt -fno-tree-loop-distribute-patterns \
-ffunction-sections -fdata-sections -fno-common -fno-stack-protector")
set(CMAKE_C_FLAGS_INIT "${TAVIK_IMAGE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TAVIK_IMAGE_FLAGS} -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "-marm -march=armv4 -mfloat-abi=soft")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
