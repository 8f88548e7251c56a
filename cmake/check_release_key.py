#!/usr/bin/env python3
# Tells whether a release public key (64 hexadecimal digits) is one the programs accept: the
# canonical encoding of an Ed25519 point of the prime-order subgroup other than the neutral
# point. Under any other key (a small-order point, a point with a small-order part, y not below
# p, a sign on x = 0) signatures can be forged without the private key. Prints why a key is
# refused and exits 1; exits 0 for a sound key. The programs make the same check through their
# crypto library; this one runs at configure time, before anything is built.
import sys

P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
L = 2**252 + 27742317777372353535851937790883648493


def decode(key):
    n = int.from_bytes(key, "little")
    sign, y = n >> 255, n & ((1 << 255) - 1)
    if y >= P:
        return None, "its y is not below p (a non-canonical encoding)"
    yy = y * y % P
    xx = (yy - 1) * pow(D * yy + 1, P - 2, P) % P
    # p = 5 (mod 8): a square root of xx is xx^((p+3)/8), perhaps times sqrt(-1).
    x = pow(xx, (P + 3) // 8, P)
    if x * x % P != xx:
        x = x * pow(2, (P - 1) // 4, P) % P
    if x * x % P != xx:
        return None, "it is no point of the curve"
    if x == 0 and sign:
        return None, "its x is 0 with a sign (a non-canonical encoding)"
    if x & 1 != sign:
        x = P - x
    return (x, y, 1), None


def add(a, b):
    # Projective twisted Edwards addition with a = -1, complete because d is no square.
    x1, y1, z1 = a
    x2, y2, z2 = b
    zz = z1 * z2 % P
    bb = zz * zz % P
    c = x1 * x2 % P
    d = y1 * y2 % P
    e = D * c * d % P
    f, g = (bb - e) % P, (bb + e) % P
    x3 = zz * f * ((x1 + y1) * (x2 + y2) - c - d) % P
    y3 = zz * g * (d + c) % P
    return x3, y3, f * g % P


def is_neutral(point):
    x, y, z = point
    return x % P == 0 and (y - z) % P == 0


def times(n, point):
    result = (0, 1, 1)
    for bit in bin(n)[2:]:
        result = add(result, result)
        if bit == "1":
            result = add(result, point)
    return result


def refusal(hex_key):
    try:
        key = bytes.fromhex(hex_key)
    except ValueError:
        return "it is not 64 hexadecimal digits"
    if len(key) != 32:
        return "it is not 64 hexadecimal digits"
    point, why = decode(key)
    if why:
        return why
    if is_neutral(times(8, point)):
        return "it is a point of small order"
    if not is_neutral(times(L, point)):
        return "it is no point of the prime-order subgroup"
    return None


if __name__ == "__main__":
    why = refusal(sys.argv[1] if len(sys.argv) > 1 else "")
    if why:
        print(why)
        sys.exit(1)
