#!/usr/bin/env python3
"""Turns the assembled A2232 board program into its image and a C++ header.

The image is a big-endian 16-bit load offset (0x3800) followed by the 2048 bytes the host
copies there; the program's reset vector, in the last bytes, must point at 0x3800."""
import sys

LOAD, SIZE = 0x3800, 2048

def main():
    if len(sys.argv) != 4:
        sys.exit("usage: a2232-image.py PROGRAM.bin IMAGE HEADER.h")
    program = open(sys.argv[1], "rb").read()
    if len(program) != SIZE:
        sys.exit(f"a2232-image: {sys.argv[1]} holds {len(program)} bytes, the board program must be exactly {SIZE}")
    reset = program[SIZE - 4] | program[SIZE - 3] << 8
    if reset != LOAD:
        sys.exit(f"a2232-image: the reset vector points to 0x{reset:04x}, not 0x{LOAD:04x}")
    image = bytes([LOAD >> 8, LOAD & 0xFF]) + program
    open(sys.argv[2], "wb").write(image)
    rows = [", ".join(f"0x{b:02x}" for b in image[i:i + 16]) for i in range(0, len(image), 16)]
    with open(sys.argv[3], "w") as h:
        h.write("// Generated from firmware/a2232/board.a65 by cmake/a2232-image.py: the A2232 board program\n"
                "// image, a big-endian load offset followed by the bytes loaded there.\n"
                "#pragma once\n\n"
                f"inline constexpr unsigned a2232_firmware_load = 0x{LOAD:04x};\n"
                f"inline constexpr unsigned a2232_firmware_program_size = {SIZE};\n"
                f"inline constexpr unsigned a2232_firmware_image_size = {len(image)};\n"
                f"alignas(4) inline constexpr unsigned char a2232_firmware_image[{len(image)}] = {{\n    "
                + ",\n    ".join(rows) + ",\n};\n")

main()
