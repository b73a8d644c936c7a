"""Allocation-heavy pure Python: many small objects, lists that grow and
shrink, bytes and bytearrays of all sizes."""

import sys


def churn(rounds):
    total = 0
    for r in range(rounds):
        rows = [{"id": i, "name": "row-%d" % i, "vals": [i, i * 2, i * 3]} for i in range(20000)]
        blobs = [bytes(64 * (i % 50 + 1)) for i in range(5000)]
        big = bytearray(8 << 20)
        grow = []
        for i in range(200000):
            grow.append(i)
        total += len(rows) + len(blobs) + len(big) + len(grow)
        del rows, blobs, big, grow
    return total


if __name__ == "__main__":
    print(churn(int(sys.argv[1]) if len(sys.argv) > 1 else 20))
