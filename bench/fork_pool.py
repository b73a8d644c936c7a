"""A fork pool: Pool(2) mapping a task that computes and allocates over 200
items (or as many as the first argument says). Measured with run_overhead.py:

    /usr/bin/python3 bench/run_overhead.py /usr/bin/python3 bench/fork_pool.py 5
"""

import multiprocessing as mp
import sys


def task(i):
    blocks = [bytearray(256 * 1024) for _ in range(16)]  # 4 MiB, in sampled-size pieces
    total = 0
    for k in range(20000):
        total += (k * i) % 7
    return total + len(blocks)


if __name__ == "__main__":
    with mp.get_context("fork").Pool(2) as pool:
        print(sum(pool.map(task, range(int(sys.argv[1]) if len(sys.argv) > 1 else 200))))
