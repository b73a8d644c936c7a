"""A known peak: 40 blocks of 8 MiB built up one after another (320 MiB),
touched, then released, with some pure Python work between the steps; the
profiler should report a peak of about 320 MiB."""

import sys


def step(i):
    total = 0
    for k in range(40_000):
        total += (k * i) & 7
    return total


def main(rounds):
    checksum = 0
    for _ in range(rounds):
        blocks = []
        for i in range(40):
            block = bytearray(8 << 20)
            block[:: 4096] = b"\x01" * len(block[:: 4096])
            blocks.append(block)
            checksum += step(i)
        checksum += sum(b[0] for b in blocks)
        del blocks
    print(checksum)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
