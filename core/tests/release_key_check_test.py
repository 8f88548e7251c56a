#!/usr/bin/env python3
# The configure step's check of the release key (cmake/check_release_key.py): only the canonical
# encoding of a point of the prime-order subgroup passes, as the programs' own check decides.
import runpy
import sys

refusal = runpy.run_path(sys.argv[1])["refusal"]

CASES = [
    ("RFC 8032 key 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", True),
    ("RFC 8032 key 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", True),
    ("the neutral point", "0100000000000000000000000000000000000000000000000000000000000000", False),
    ("order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", False),
    ("order 4", "0000000000000000000000000000000000000000000000000000000000000000", False),
    ("order 4, negated", "0000000000000000000000000000000000000000000000000000000000000080", False),
    ("order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", False),
    ("order 8, negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", False),
    ("order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", False),
    ("order 8, other negated", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", False),
    ("key 1 + order 8", "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245", False),
    ("key 1 + order 4", "40c7570f4dd54835b9131184410ed4a0cc93e7d9ad053cbc6d07a62426999582", False),
    ("y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", False),
    ("y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", False),
    ("y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", False),
    ("x = 0 with a sign, order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", False),
    ("x = 0 with a sign, neutral", "0100000000000000000000000000000000000000000000000000000000000080", False),
    ("no point of the curve", "0300000000000000000000000000000000000000000000000100000000000000", False),
    ("63 digits", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511", False),
    ("not hexadecimal", "x75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", False),
]

failed = [what for what, key, sound in CASES if (refusal(key) is None) != sound]
for what in failed:
    print("wrong verdict:", what)
sys.exit(1 if failed else 0)
