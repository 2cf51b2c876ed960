"""The small scenario the web pages are played on, as the archive the API imports (a picture
at the start, a door to a hidden garden with a recording, two case questions), and the
organiser who publishes it."""
import io
import json
import struct
import wave
import zipfile
import re
import zlib

import quillmoor_harness as h

BASE = "http://127.0.0.1:8090"


def png(width, height, rgb):
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def wav(seconds=2.0, rate=8000):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", 8000 if (i // 10) % 2 else -8000)
                               for i in range(int(seconds * rate))))
    return out.getvalue()


SCENARIO = {
    "version": 1,
    "name": "Дело о пропавшей шляпе",
    "description": "Короткое дело для проверки страниц.",
    "image": "images/photo.png",
    "story": {
        "introduction": {"text": "Шляпа исчезла. Начните с крыльца: код PORCH.", "audio": ""},
        "places": [
            {"code": "PORCH", "name": "Крыльцо", "text": "На ступенях мокрые следы. Дверь ведёт в сад.",
             "image": "", "hidden": False,
             "applications": [{"name": "Фото следов", "image": "images/photo.png", "file_type": "image"}],
             "doors": [{"code": "GARDEN", "name": "Калитка в сад", "keys": []}], "keys": []},
            {"code": "GARDEN", "name": "Сад", "text": "Под яблоней лежит диктофон.", "image": "",
             "hidden": True,
             "applications": [{"name": "Запись диктофона", "image": "images/tape.wav", "file_type": "audio"}],
             "doors": [], "keys": []},
            {"code": "SHED", "name": "Сарай", "text": "Пусто.", "image": "", "hidden": False,
             "applications": [], "doors": [], "keys": []},
        ],
        "questions": [
            {"code": "WHO", "text": "Кто взял шляпу?", "answer": "Садовник"},
            {"code": "WHERE", "text": "Где шляпа?", "answer": "В сарае"},
        ],
    },
}


def archive():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("scenario.json", json.dumps(SCENARIO, ensure_ascii=False))
        z.writestr("images/photo.png", png(800, 600, (40, 90, 160)))
        z.writestr("images/tape.wav", wav())
    return out.getvalue()


def rest(method, path, body=None, token=None, raw=None, content_type="application/json"):
    headers = {"Content-Type": content_type}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    status, _, out = h.http_request(method, BASE + path, body=data, headers=headers)
    answer = json.loads(out)
    assert status == 200 and not answer.get("error"), (path, status, answer)
    return answer


def author(mail, dsn, email):
    """Signs EMAIL up, reads its password from the letter and makes it an organiser and author (the
    operator's step, in SQL); (password, access token)."""
    rest("POST", "/api/auth/signup", {"username": "Организатор", "email": email, "acceptTerms": True,
                                      "acceptPrivacy": True})
    letter = mail.wait_letters(1)[-1]
    password = re.search(r"Пароль: (\S+)", letter.text).group(1)
    h.execute(dsn, "UPDATE users SET roles = '[\"user\", \"organizer\", \"author\"]'::jsonb "
                   "WHERE email = :'email';\n", email=email)
    token = rest("POST", "/api/auth/login", {"email": email, "password": password})["accessToken"]
    return password, token


def seed(mail, dsn, email):
    """author() and the scenario published; (password, access token, scenario id)."""
    password, token = author(mail, dsn, email)
    scenario = rest("POST", "/api/scenarios/archive", token=token, raw=archive(),
                    content_type="application/zip")["id"]
    rest("PUT", f"/api/scenarios/{scenario}/public", {}, token=token)
    return password, token, scenario
