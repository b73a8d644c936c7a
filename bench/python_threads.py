"""Four threads doing call-heavy pure Python and small allocations at once
(they take turns on the interpreter lock, so this measures the hook and the
sampler with several live stacks, not parallel speed-up)."""

import sys
import threading


def work(n, out, k):
    total = 0
    rows = []
    for i in range(n):
        rows.append((i, str(i)))
        if len(rows) > 1000:
            total += sum(r[0] for r in rows) & 0xFF
            rows = []
    out[k] = total


def main(n):
    out = [0] * 4
    threads = [threading.Thread(target=work, args=(n, out, k)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sum(out))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000)
