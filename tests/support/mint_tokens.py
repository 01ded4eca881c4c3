#!/usr/bin/python3
# Mints the tokens the stream token tests check, with PyJWT (Debian's
# python3-jwt), so that no token is made by the code under test. Reads a JSON
# list of orders on standard input and writes one token a line, in order.
# An order: {"alg": "HS256"|"RS256"|"ES256", "key": secret} or
# {"alg": ..., "key_file": private PEM}, "claims": {...}, "headers": {...};
# "forge": "none" for an unsigned token (alg none), "hmac_key_file" for an
# HS256 token keyed with the bytes of a file (a public key's PEM), which
# PyJWT rightly refuses to make, "hmac_header" for one HMAC-SHA256'd with
# "key" under a "header" of any alg; "raw_payload": text signed as the claims
# segment as it is (JSON or not); "length": N pads the claims with a "pad"
# string (and the header with a "kid") until the token is N bytes.
import base64
import hashlib
import hmac
import json
import sys

import jwt


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def segment(obj):
    return b64(json.dumps(obj, separators=(",", ":")).encode())


def forged(order):
    claims = order.get("claims", {})
    if order["forge"] == "none":
        return segment({"alg": "none", "typ": "JWT"}) + "." + segment(claims) + "."
    if order["forge"] == "hmac_header":
        header, key = order["header"], order["key"].encode()
    else:
        header = {"alg": "HS256", "typ": "JWT"}
        with open(order["hmac_key_file"], "rb") as f:
            key = f.read()
    signed = segment(header) + "." + segment(claims)
    return signed + "." + b64(hmac.new(key, signed.encode(), hashlib.sha256).digest())


def signed(order, claims, headers):
    if "key_file" in order:
        with open(order["key_file"], "rb") as f:
            key = f.read()
    else:
        key = order["key"]
    if "raw_payload" in order:
        return jwt.api_jws.encode(order["raw_payload"].encode(), key, algorithm=order["alg"])
    return jwt.encode(claims, key, algorithm=order["alg"], headers=headers or None)


def mint(order):
    if "forge" in order:
        return forged(order)
    claims = dict(order.get("claims", {}))
    headers = dict(order.get("headers", {}))
    if "length" not in order:
        return signed(order, claims, headers)
    # Base64 grows in steps of four characters: the pad comes near, the kid
    # takes the last few. ES256 signatures vary in nothing but content, so
    # their length is fixed as well.
    want = order["length"]
    for kid in range(0, 8):
        if kid:
            headers["kid"] = "k" * kid
        claims["pad"] = ""
        base = len(signed(order, claims, headers))
        for extra in range(max(0, (want - base) * 3 // 4 - 8), (want - base) * 3 // 4 + 8):
            claims["pad"] = "p" * extra
            token = signed(order, claims, headers)
            if len(token) == want:
                return token
    sys.exit("no token of %d bytes" % want)


for order in json.load(sys.stdin):
    print(mint(order))
