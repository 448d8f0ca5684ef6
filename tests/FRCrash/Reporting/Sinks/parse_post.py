#!/usr/bin/env python3
"""Reads a POST that tools/https_server.py kept (--posts) with parsers independent of the code that
made it: gzip for a Content-Encoding of gzip, Python's email package for the multipart body, a
real XML parser (xml.etree) for XML parts, json for JSON parts.

Usage: parse_post.py POST_JSON   (the .json file; the .body file lies beside it)

Prints one JSON object: {"path", "headers" (names in lower case), "gzip", "defects", "parts": [{
"name", "filename", "content_type", "text", "xml", "json"}]}. "xml" is null or a list with one
object per <crash>: each child element's text under its tag, and "uuids", a list of {"type",
"arch", "text"}. A part that does not parse as its kind says so under "xml_error" or
"json_error"."""
import email
import gzip
import json
import sys
import xml.etree.ElementTree as ElementTree


def crashes(text):
    root = ElementTree.fromstring(text)
    if root.tag != "crashes":
        raise ValueError("root element is <%s>" % root.tag)
    out = []
    for crash in root:
        entry = {}
        for child in crash:
            if child.tag == "uuids":
                entry["uuids"] = [dict(uuid.attrib, text=uuid.text or "") for uuid in child]
            else:
                entry[child.tag] = child.text or ""
        out.append(entry)
    return out


def main():
    meta_path = sys.argv[1]
    with open(meta_path) as f:
        meta = json.load(f)
    with open(meta_path[:-len(".json")] + ".body", "rb") as f:
        body = f.read()
    headers = {name.lower(): value for name, value in meta["headers"]}
    result = {"path": meta["path"], "headers": headers, "gzip": False, "defects": [], "parts": []}
    if headers.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
        result["gzip"] = True
    message = email.message_from_bytes(
        b"MIME-Version: 1.0\r\nContent-Type: " + headers.get("content-type", "").encode() +
        b"\r\n\r\n" + body)
    result["defects"] = [str(d) for d in message.defects]
    if not message.is_multipart():
        result["defects"].append("not multipart")
    else:
        for part in message.get_payload():
            data = part.get_payload(decode=True) or b""
            text = data.decode("utf-8")
            entry = {"name": part.get_param("name", header="content-disposition"),
                     "filename": part.get_param("filename", header="content-disposition"),
                     "content_type": part["Content-Type"], "text": text, "xml": None,
                     "json": None}
            if text.startswith("<crashes>"):
                try:
                    entry["xml"] = crashes(text)
                except (ElementTree.ParseError, ValueError) as e:
                    entry["xml_error"] = str(e)
            elif text[:1] in "[{":
                try:
                    entry["json"] = json.loads(text)
                except ValueError as e:
                    entry["json_error"] = str(e)
            result["defects"] += [str(d) for d in part.defects]
            result["parts"].append(entry)
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
