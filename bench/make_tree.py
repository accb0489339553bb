#!/usr/bin/env python3
"""The benchmarks' test tree: COUNT files in three folder levels (10 x 10 folders, files
spread evenly), named "arquivo NNNNN.dat", sizes 0..2*MEAN_KIB KiB from a fixed seed, the
bytes random (cut from one random MiB).

    bench/make_tree.py ROOT COUNT MEAN_KIB
"""
import os
import random
import sys

root, count, mean = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(20260301)
chunk = os.urandom(1 << 20)
for i in range(count):
    folder = os.path.join(root, "n%02d" % (i % 10), "m%02d" % (i // 10 % 10))
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(0, 2 * mean * 1024)
    start = rnd.randint(0, len(chunk) - size - 1)
    with open(os.path.join(folder, "arquivo %05d.dat" % i), "wb") as f:
        f.write(chunk[start:start + size])
