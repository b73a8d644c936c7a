"""Call-heavy pure Python: recursion, small method calls, generators and
closures. Used to measure the whole-program cost of the frame evaluation
hook (see run_python_calls.sh). Prints a checksum so no work is skipped."""

import sys


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Vec:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vec(self.x + other.x, self.y + other.y)

    def dot(self, other):
        return self.x * other.x + self.y * other.y


def methods(n):
    acc = Vec(0, 0)
    step = Vec(1, 2)
    total = 0
    for _ in range(n):
        acc = acc.add(step)
        total += acc.dot(step) & 0xFF
    return total


def counter(n):
    for i in range(n):
        yield i & 7


def closures(n):
    def make(k):
        return lambda v: v + k

    fs = [make(k) for k in range(8)]
    return sum(fs[i & 7](i) & 3 for i in range(n))


def main(scale):
    checksum = 0
    for _ in range(scale):
        checksum += fib(25)
        checksum += methods(200_000)
        checksum += sum(counter(300_000))
        checksum += closures(200_000)
    print(checksum)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
