#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: short scripts of the situations that
random mutation reaches slowly (a carried refill remainder, a block ending to
the millisecond, a table filled to the brim, a purge of removed slots).
The byte layout is the one limiter_fuzz.cc reads."""
import os
import sys

KEY = {"a": 0, "b": 1, "c": 2, "abcd": 3, "long": 15, "nul": 11, "k0": 16, "k1": 17}
ID = {"": 0, "ip1": 3, "ip2": 4, "nul": 8}
DK = {"": 0, "shared": 2, "other": 4, "nul": 5}


def setup(bucket=0, storage=True, start=0):
    return bytes([bucket | (8 if storage else 0) | (start << 4)])


def num(v):
    if v == "max":
        return bytes([3])
    if v == "min":
        return bytes([4])
    if 0 <= v < 256:
        return bytes([0, v])
    if 0 <= v < 65536:
        return bytes([12, v >> 8, v & 255])
    if 0 <= v < 2**32:
        return bytes([13]) + v.to_bytes(4, "big")
    return bytes([7]) + (v % 2**64).to_bytes(8, "big")


def create(k, m, r, sliding=False, block=None, penalty=None, dk=None):
    flags = (1 if block is not None else 0) | (2 if penalty is not None else 0) | \
            (4 if dk is not None else 0) | (8 if sliding else 0)
    out = bytes([0, KEY[k]]) + num(m) + num(r) + bytes([flags])
    if block is not None:
        out += num(block)
    if penalty is not None:
        out += num(penalty)
    if dk is not None:
        out += bytes([DK[dk]])
    return out


def req(k, ident=None):
    return bytes([3, KEY[k]]) if ident is None else bytes([5, KEY[k], ID[ident]])


def step(ms):
    if ms < 52:
        return bytes([15, ms * 5])
    if ms < 65536:
        return bytes([15, 1, ms >> 8, ms & 255])
    return bytes([15, 2]) + ms.to_bytes(4, "big")


def back(ms):
    # up to 63 ms, or whole seconds up to 63 s
    return bytes([16, 0x80 | ms]) if ms < 64 else bytes([16, 0xC0 | (ms // 1000)])


def huge(shift):
    return bytes([15, 3, shift])


info = lambda k: bytes([8, KEY[k]])
tokens = lambda k: bytes([6, KEY[k]])
limit = lambda k: bytes([7, KEY[k]])
remove = lambda k: bytes([2, KEY[k]])
add_penalty = lambda k, p: bytes([9, KEY[k]]) + num(p)
remove_penalty = lambda k, p: bytes([10, KEY[k]]) + num(p)
lst = lambda ident, which: bytes([11, ID[ident], which])  # 0 +white 1 +black 2 -white 3 -black
stats = bytes([13])
reset_stats = bytes([14])
check = bytes([22])


def store(acquire=0, release=0, reset=0):
    return bytes([17, acquire + 4 * release + 12 * reset])


def bulk_create(start, count, m=2, r=100, sliding=0):
    return bytes([18]) + start.to_bytes(2, "big") + (count - 1).to_bytes(2, "big") + bytes([m, r - 1, sliding])


def bulk_remove(start, count, stride=1):
    return bytes([19]) + start.to_bytes(2, "big") + (count - 1).to_bytes(2, "big") + bytes([stride - 1])


def bulk_req(start, count):
    return bytes([20]) + start.to_bytes(2, "big") + bytes([count - 1])


def cost_req(k, cost, ident=None):
    # costs 1-6 in the flag byte; others as a number
    flag = (0x40 if ident is not None else 0)
    if 1 <= cost <= 6:
        out = bytes([23, KEY[k], flag | (cost - 1)])
    else:
        out = bytes([23, KEY[k], flag | 0x80]) + num(cost)
    return out + (bytes([ID[ident]]) if ident is not None else b"")


seeds = {
    "continuous-carry": setup() + create("a", 10, 1000, sliding=True) + req("a") * 12 +
        (step(60) + req("a")) * 40 + info("a") + stats,
    "continuous-uneven": setup() + create("b", 3, 1000, sliding=True, dk="shared") + req("b") * 4 +
        (step(37) + req("b") + tokens("b")) * 30,
    "clock-back": setup() + create("a", 10, 1000, sliding=True) + create("b", 3, 1000, block=2000) + req("a") * 11 +
        req("b") * 4 + step(250) + req("a") + back(50) + req("a") + info("a") + back(3000) + req("a") + req("b") +
        info("b") + step(40) + req("a") + step(5000) + req("a") + req("b") + info("a"),
    "window-block": setup() + create("a", 3, 1000, block=5000) + req("a") * 5 + step(4999) + req("a") +
        step(1) + req("a") + info("a") + step(1500) + info("a"),
    "penalties": setup() + create("a", 100, 1000, penalty=10) + add_penalty("a", 5) + limit("a") +
        add_penalty("a", 5) + add_penalty("a", 15) + remove_penalty("a", 10) + remove_penalty("a", 100) +
        add_penalty("a", -3) + remove_penalty("a", 1) + add_penalty("a", 4) + step(1000) + req("a") + stats,
    "lists": setup() + lst("ip1", 0) + lst("ip1", 1) + req("a", "ip1") + lst("ip2", 0) + req("a", "ip2") +
        lst("", 0) + req("a", "") + lst("ip1", 3) + req("a", "ip1") + bytes([12, ID["ip1"]]) + stats,
    "storage-faults": setup() + create("a", 2, 100, dk="shared") + store(1) + req("a") + store(2) + req("a") * 3 +
        store(3, 1, 1) + step(100) + req("a") + store(0, 2, 2) + step(100) + req("a") * 3 + stats,
    "huge-times": setup(start=3) + create("a", "max", 1, sliding=True, penalty="max") + req("a") + huge(61) + req("a") +
        info("a") + create("b", "max", "max", block="max", penalty=3) + req("b") + req("b") + info("b") + add_penalty("b", "max") +
        add_penalty("b", "max") + limit("b"),
    "grow": setup(storage=False) + bulk_create(0, 1024) + check + bulk_create(1024, 1) + check + bulk_req(0, 200),
    "purge": setup(storage=False) + bulk_create(0, 1000) + bulk_remove(0, 200, 3) + bulk_create(2000, 1) + check +
        bulk_req(0, 255) + bulk_create(0, 600) + check,
    "reuse-when-full": setup(storage=False) + bulk_create(0, 1024) + bulk_remove(10, 100) + bulk_create(3000, 100) +
        check + bulk_create(4000, 2) + check,
    "cost": setup() + create("a", 10, 1000, block=1500) + cost_req("a", 3) * 3 + cost_req("a", 2) + step(999) +
        cost_req("a", 1) + step(1500) + cost_req("a", 10) + create("b", 5, 1000, sliding=True) + cost_req("b", 5) +
        step(350) + cost_req("b", 4) + step(450) + cost_req("b", 4) + cost_req("b", 2**40) +
        create("c", 5, 1000, dk="shared") + cost_req("c", 2) + cost_req("c", 1) + lst("ip1", 1) + cost_req("a", 2, "ip1") +
        stats,
    "shrink": setup(storage=False) + bulk_create(0, 1200) + bulk_create(1200, 1200) + bulk_create(2400, 1200) +
        bulk_create(3600, 1200) + check + bulk_remove(0, 1200) + bulk_remove(1200, 1200) + bulk_remove(2400, 1200) +
        bulk_remove(3601, 1199) + check + bulk_req(3600, 10) + bulk_create(0, 600) + check,
    "validation": setup() + create("long", 0, 0) + create("a", 2**64 - 1, 0) + create("a", 1, 0) +
        create("a", 1, 1, block=2**64 - 5) + create("nul", 0, 1, penalty=2**64 - 5) + req("nul") + info("nul"),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
