"""PyJWT's decode of one token, as processor_jwt_bench checks it: HS256, signature and times.
Reads the secret and the token (one line each) on standard input; prints ns per decode, the best
of REPEATS timeit runs."""
import os
import sys
import timeit

import jwt

secret, token = sys.stdin.read().split("\n")[:2]
key = secret.encode()
jwt.decode(token, key, algorithms=["HS256"])  # refuses now rather than inside the loop
number = int(os.environ.get("NUMBER", "20000"))
repeats = int(os.environ.get("REPEATS", "5"))
best = min(timeit.repeat(lambda: jwt.decode(token, key, algorithms=["HS256"]), number=number, repeat=repeats))
print(f"{best / number * 1e9:.0f}")
