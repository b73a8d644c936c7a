"""A small data pipeline: load records, build an index, aggregate.

Run it under the profiler with:
    python -m vantelo run --output vantelo-report examples/pipeline.py
"""

import random
import threading
import time


def load_records(n):
    rng = random.Random(42)
    return [{"id": i, "city": rng.choice(["Oslo", "Lima", "Pune", "Kobe"]), "amount": rng.random() * 100} for i in range(n)]


def build_index(records):
    index = {}
    for record in records:
        index.setdefault(record["city"], []).append(record)
    return index


def aggregate(index):
    return {city: sum(r["amount"] for r in rows) / len(rows) for city, rows in index.items()}


def write_buffer(size_mb):
    return bytearray(size_mb * 1024 * 1024)


def background_flusher(stop):
    while not stop.is_set():
        time.sleep(0.05)


def main():
    stop = threading.Event()
    flusher = threading.Thread(target=background_flusher, args=(stop,), name="flusher")
    flusher.start()
    records = load_records(300_000)
    index = build_index(records)
    buffer = write_buffer(64)
    totals = aggregate(index)
    del buffer
    stop.set()
    flusher.join()
    for city, mean in sorted(totals.items()):
        print("%-5s %.2f" % (city, mean))


if __name__ == "__main__":
    main()
