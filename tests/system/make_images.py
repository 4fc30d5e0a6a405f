#!/usr/bin/env python3
"""Builds the boot images of the system tests with mkbootimage, each with its
linked ELF beside it (IMAGE.elf), when the kernel, mkbootimage or anything
in the image kit (the image code it links) is newer than the image.

    make_images.py MKBOOTIMAGE ARM_DIR OUT_DIR KIT_DIR

ARM_DIR holds the sealed sample kernels from the image build
(sample_kernel.bin, sample_kernel_large.bin, each with a .bss file giving
the size of its zero-initialised data).
"""
import os
import subprocess
import sys

IMAGES = {"sample.img": "sample_kernel.bin", "sample_large.img": "sample_kernel_large.bin"}


def main():
    mkbootimage, arm_dir, out_dir, kit_dir = sys.argv[1:5]
    kit = [os.path.join(kit_dir, name) for name in sorted(os.listdir(kit_dir))]
    os.makedirs(out_dir, exist_ok=True)
    for image, kernel in IMAGES.items():
        kernel = os.path.join(arm_dir, kernel)
        image = os.path.join(out_dir, image)
        inputs = [kernel, kernel + ".bss", mkbootimage] + kit
        if os.path.exists(image) and os.path.exists(image + ".elf") and all(
                os.path.getmtime(image) >= os.path.getmtime(i) for i in inputs):
            continue
        bss = open(kernel + ".bss").read().strip()
        subprocess.run([mkbootimage, "--kit", kit_dir, "--kernel", kernel, "--kernel-bss", bss,
                        "--elf", image + ".elf", "-o", image], check=True)
        print(f"made {image}")


if __name__ == "__main__":
    main()
