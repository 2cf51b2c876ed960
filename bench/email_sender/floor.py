"""The floor of the mail benchmark: the same session as the sender's (implicit TLS, EHLO,
AUTH PLAIN with the initial response, MAIL FROM with BODY=8BITMIME and SMTPUTF8, RCPT TO,
DATA with the same letter, QUIT), sent by Python's own ssl + smtplib from PROCESSES processes
for SECONDS. Prints "letters_per_second N". SSL_CERT_FILE names the server's CA.

  /usr/bin/python3 floor.py HOST PORT USER PASSWORD LETTER_FILE PROCESSES SECONDS
"""

import multiprocessing
import smtplib
import ssl
import sys
import time


def worker(args):
    host, port, user, password, letter, stop_at = args
    ctx = ssl.create_default_context()
    n = 0
    while time.monotonic() < stop_at:
        with smtplib.SMTP_SSL(host, port, local_hostname="localhost", context=ctx, timeout=30) as s:
            s.login(user, password)
            s.sendmail(user, ["player@example.com"], letter, mail_options=["BODY=8BITMIME", "SMTPUTF8"])
        n += 1
    return n


def main():
    host, port, user, password, letter_file, processes, seconds = sys.argv[1:8]
    letter = open(letter_file, "rb").read()
    start = time.monotonic()
    stop_at = start + float(seconds)
    with multiprocessing.Pool(int(processes)) as pool:
        counts = pool.map(worker, [(host, int(port), user, password, letter, stop_at)] * int(processes))
    print(f"letters_per_second {sum(counts) / (time.monotonic() - start):.1f}")


if __name__ == "__main__":
    main()
