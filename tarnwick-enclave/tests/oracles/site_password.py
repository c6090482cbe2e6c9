#!/usr/bin/env python3
"""Second, independent computation of site passwords, for the daemon's tests to compare against.

Reads one JSON object per line on standard input:
  {"seed": "<64 hex digits>", "site": "...", "username": "...", "counter": N,
   "length": L, "symbols": true|false}
where length and symbols are the rules of an ordinary site (the set-up length and whether the
site allows symbols); a sign-in provider's fixed rules replace them. Writes one password per line.
HKDF comes from Python's hmac and hashlib, the BLAKE3 byte stream from the b3sum program.
"""

import hashlib
import hmac
import ipaddress
import json
import subprocess
import sys

LOWER = "abcdefghijkmnpqrstuvwxyz"
UPPER = "ABCDEFGHJKLMNPQRSTUVWXYZ"
DIGITS = "23456789"
SYMBOLS = "!@#$%^&*"

PROVIDER_DOMAINS = {"google.com", "apple.com", "live.com", "github.com", "amazon.com", "facebook.com"}
PROVIDER_LENGTH = 20

THREE_LABEL_SUFFIXES = set(
    "co.uk org.uk me.uk ac.uk gov.uk com.au net.au org.au edu.au co.nz net.nz org.nz co.jp ne.jp "
    "or.jp ac.jp com.br net.br org.br com.mx org.mx gob.mx co.in net.in org.in ac.in co.za org.za "
    "net.za com.cn net.cn org.cn com.tw org.tw net.tw co.kr or.kr ne.kr com.sg org.sg net.sg com.hk "
    "org.hk net.hk co.il org.il net.il com.ar org.ar net.ar github.io gitlab.io herokuapp.com "
    "vercel.app netlify.app pages.dev workers.dev".split()
)
assert len(THREE_LABEL_SUFFIXES) == 57

# Unicode's White_Space property (Python's own str.isspace also counts U+001C..U+001F).
WHITE_SPACE = "".join(
    chr(c)
    for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
              0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)


def is_ipv4(text):
    try:
        ipaddress.IPv4Address(text)
        return True
    except ValueError:
        return False


def is_ipv6(text):
    try:
        ipaddress.IPv6Address(text.split("%", 1)[0])
        return True
    except ValueError:
        return False


def first_index(text, stops):
    """Index of the first character of text that is in stops, or len(text)."""
    for i, ch in enumerate(text):
        if ch in stops:
            return i
    return len(text)


def registrable_domain(site):
    text = site.strip(WHITE_SPACE).lower()
    if text.startswith("https://"):
        text = text[len("https://"):]
    elif text.startswith("http://"):
        text = text[len("http://"):]
    if text.startswith("www."):
        text = text[len("www."):]
    if text.startswith("["):
        close = text.find("]")
        if close > 0 and is_ipv6(text[1:close]):
            return text[: close + 1]
    else:
        bare = text[: first_index(text, "/?#")]
        if is_ipv6(bare):
            return "[" + bare + "]"
    host = text[: first_index(text, "/?#:")]
    if is_ipv4(host):
        return host
    labels = host.split(".")
    if len(labels) <= 2:
        return host
    last_two = labels[-2] + "." + labels[-1]
    if last_two in THREE_LABEL_SUFFIXES:
        return labels[-3] + "." + last_two
    return last_two


def hkdf_sha256_no_salt(ikm, info, length=32):
    prk = hmac.new(bytes(32), ikm, hashlib.sha256).digest()
    okm, block, i = b"", b"", 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        okm += block
        i += 1
    return okm[:length]


def blake3_stream(key, length):
    out = subprocess.run(["b3sum", "--length", str(length), "--raw"], input=key, capture_output=True, check=True)
    assert len(out.stdout) == length
    return out.stdout


class Stream:
    """The BLAKE3 output of the site key, one byte at a time; asks b3sum for more when used up."""

    def __init__(self, key):
        self.key = key
        self.data = blake3_stream(key, 1024)
        self.pos = 0

    def byte(self):
        if self.pos == len(self.data):
            self.data = blake3_stream(self.key, 2 * len(self.data))
        b = self.data[self.pos]
        self.pos += 1
        return b

    def below(self, limit):
        while True:
            b = self.byte()
            if b < limit:
                return b


def encode(site_key, length, upper, lower, digit, symbols):
    mandatory = sum([upper, lower, digit, symbols])
    if length == 0:
        return "ERROR policy_encode_v2: length must be > 0"
    if length < mandatory:
        return "ERROR policy_encode_v2: length %d less than mandatory class count %d" % (length, mandatory)
    s = Stream(site_key)
    out = []
    if lower:
        out.append(LOWER[s.below(240) % 24])
    if upper:
        out.append(UPPER[s.below(240) % 24])
    if digit:
        out.append(DIGITS[s.byte() & 7])
    if symbols:
        out.append(SYMBOLS[s.byte() & 7])
    alphabet = LOWER + UPPER + DIGITS + (SYMBOLS if symbols else "")
    n = len(alphabet)
    while len(out) < length:
        out.append(alphabet[s.below(256 - 256 % n) % n])
    for n in range(length, 1, -1):
        j = s.below(256 - 256 % n) % n
        out[n - 1], out[j] = out[j], out[n - 1]
    return "".join(out)


def password(case):
    domain = registrable_domain(case["site"])
    info = "hollistern-v1|password|%s|%s|v%d" % (domain, case["username"].lower(), case["counter"])
    site_key = hkdf_sha256_no_salt(bytes.fromhex(case["seed"]), info.encode("utf-8"))
    if domain in PROVIDER_DOMAINS:
        return encode(site_key, PROVIDER_LENGTH, True, True, True, True)
    return encode(site_key, case["length"], True, True, True, case["symbols"])


def main():
    for line in sys.stdin:
        if line.strip():
            print(password(json.loads(line)))


if __name__ == "__main__":
    main()
