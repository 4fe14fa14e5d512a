#!/usr/bin/env python3
"""Reads a report as a consumer would and prints what it found, one line each.

    parse_report.py json FILE   every string in the JSON, as json.dumps spells it
    parse_report.py html FILE   each element's tag and attributes, and each text with the
                                element it is in (tag.class)
    parse_report.py text FILE   each line's width in characters, and each control in it

Exits 1 when the file is not UTF-8 or not JSON. Text is printed after the
parser's own unescaping, so a field reads as it was logged."""
import html.parser
import json
import sys


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)


class Page(html.parser.HTMLParser):
    VOID = {"meta", "line", "rect", "circle", "polyline", "path", "br", "wbr", "polygon"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.text = ""  # an element's text so far: one text across a <wbr>

    def flush(self):
        if self.text.strip():
            where = self.open[-1] if self.open else "-"
            print("text", where, json.dumps(self.text, ensure_ascii=False))
        self.text = ""

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.flush()
        print("tag", tag)
        for name, value in attrs:
            print("attr", tag, name, json.dumps(value, ensure_ascii=False))
        if tag not in self.VOID:
            classes = dict(attrs).get("class")
            self.open.append(tag + ("." + ".".join(classes.split()) if classes else ""))

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        self.flush()
        if not self.open or self.open[-1].split(".")[0] != tag:
            print("misnested", tag, "in", self.open[-1] if self.open else "nothing")
        else:
            self.open.pop()

    def handle_data(self, data):
        self.text += data


def main():
    kind, path = sys.argv[1], sys.argv[2]
    try:
        text = open(path, "rb").read().decode("utf-8")
    except UnicodeDecodeError as error:
        print("not UTF-8:", error)
        return 1
    if kind == "text":
        for number, line in enumerate(text.split("\n"), 1):
            controls = [hex(ord(c)) for c in line if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0]
            print("line", number, "width", len(line), "controls", " ".join(controls) or "none")
    elif kind == "json":
        try:
            document = json.loads(text)
        except ValueError as error:
            print("not JSON:", error)
            return 1
        for value in strings(document):
            print(json.dumps(value, ensure_ascii=False))
    else:
        page = Page()
        page.feed(text)
        page.close()
        if page.open:
            print("unclosed", " ".join(page.open))
    return 0


if __name__ == "__main__":
    sys.exit(main())
