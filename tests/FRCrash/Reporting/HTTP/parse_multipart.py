#!/usr/bin/env python3
"""Parses a multipart/form-data body with Python's email package, independently of the code that
made it. Usage: parse_multipart.py CONTENT_TYPE BODY_FILE

Prints one line per part: the form name, the file name (or "-"), the content type (or "-") and
the decoded data, each as hex."""
import email
import sys


def hexed(value):
    return "-" if value is None else value.encode("utf-8", "surrogateescape").hex()


def main():
    content_type, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        body = f.read()
    message = email.message_from_bytes(
        b"MIME-Version: 1.0\r\nContent-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not message.is_multipart() or message.defects:
        print("not a clean multipart body:", message.defects)
        return 1
    for part in message.get_payload():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        ctype = part["Content-Type"]
        data = part.get_payload(decode=True)
        print(hexed(name), hexed(filename), hexed(ctype), data.hex() if data else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
