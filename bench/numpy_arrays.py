"""Large numpy arrays: about 500 MB held at once in a handful of arrays,
filled, combined and released. Needs numpy (Debian's python3-numpy, so the
3.11 interpreter). Prints a checksum so no work is skipped."""

import sys

import numpy as np


def main(rounds):
    checksum = 0.0
    for r in range(rounds):
        # 4 x 16M float64 = 512 MB at the peak of each round.
        a = np.full(16 << 20, r + 1.0)
        b = np.arange(16 << 20, dtype=np.float64)
        c = a * b
        d = np.sqrt(c + 1.0)
        checksum += float(d[::4096].sum())
        del a, b, c, d
    print(int(checksum) % 1000003)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
