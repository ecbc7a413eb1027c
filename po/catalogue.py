"""Reading and writing message catalogues (.po and .pot files).

Only what the project's own scripts need: the entries with their comments,
context, message texts and translations.  Obsolete entries (#~) are comment
lines to this reader: kept with the entry that follows them, and dropped at
the end of a file.
"""

import re

_ESCAPES = {
    "n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f",
    "v": "\v", "\\": "\\", '"': '"', "'": "'", "?": "?",
}
_KEYWORD = re.compile(r'^(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+"')


class CatalogueError(Exception):
    pass


class Entry:
    """One message: comment lines as written, then the texts."""

    def __init__(self):
        self.comments = []        # lines starting with '#', without newline
        self.msgctxt = None
        self.msgid = None
        self.msgid_plural = None
        self.msgstr = None        # singular translation
        self.msgstr_plural = {}   # index -> translation of a plural entry

    @property
    def key(self):
        return (self.msgctxt, self.msgid)

    @property
    def flags(self):
        found = []
        for line in self.comments:
            if line.startswith("#,"):
                found.extend(f.strip() for f in line[2:].split(",") if f.strip())
        return found

    def set_flags(self, flags):
        self.comments = [c for c in self.comments if not c.startswith("#,")]
        if flags:
            self.comments.append("#, " + ", ".join(flags))

    def is_header(self):
        return self.msgctxt is None and self.msgid == ""


def unescape(body, where):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == '"':
            raise CatalogueError(f"{where}: unescaped quote in a string")
        if c != "\\":
            out.append(c)
            i += 1
            continue
        i += 1
        if i == len(body):
            raise CatalogueError(f"{where}: string ends in a backslash")
        c = body[i]
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
            i += 1
        elif c in "01234567":
            digits = re.match(r"[0-7]{1,3}", body[i:]).group(0)
            out.append(chr(int(digits, 8)))
            i += len(digits)
        else:
            raise CatalogueError(f"{where}: unknown escape \\{c}")
    return "".join(out)


def _string_of(line, start, where):
    rest = line[start:].rstrip()
    if len(rest) < 2 or not rest.startswith('"') or not rest.endswith('"'):
        raise CatalogueError(f"{where}: expected a quoted string")
    return unescape(rest[1:-1], where)


def read(path):
    """The entries of the catalogue at PATH, in file order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    entries = []
    entry = Entry()
    field = None        # (name, index) that continuation strings extend
    seen_text = False   # the current entry has a msgid already

    def finish():
        nonlocal entry, field, seen_text
        if entry.msgid is None:
            return  # comments only: they belong to the next entry
        entries.append(entry)
        entry = Entry()
        field = None
        seen_text = False

    def store(name, index, text):
        if name == "msgstr" and index is not None:
            entry.msgstr_plural[index] = entry.msgstr_plural.get(index, "") + text
        else:
            setattr(entry, name, (getattr(entry, name) or "") + text)

    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        stripped = line.strip()
        if stripped == "":
            if seen_text:
                finish()
            continue
        if stripped.startswith("#"):
            if entry.msgstr is not None or entry.msgstr_plural:
                finish()
            entry.comments.append(stripped)
            continue
        m = _KEYWORD.match(stripped)
        if m:
            name = m.group(1)
            index = None
            if m.group(2) is not None:
                name, index = "msgstr", int(m.group(2))
            if name in ("msgctxt", "msgid") and (
                    entry.msgstr is not None or entry.msgstr_plural):
                finish()
            if name == "msgid":
                seen_text = True
            text = _string_of(stripped, stripped.index('"'), where)
            if name == "msgstr" and index is None:
                entry.msgstr = ""
            store(name, index, text)
            field = (name, index)
            continue
        if stripped.startswith('"') and field is not None:
            store(field[0], field[1], _string_of(stripped, 0, where))
            continue
        raise CatalogueError(f"{where}: cannot read this line")
    if entry.msgid is not None:
        finish()
    elif any(not c.startswith("#~") for c in entry.comments):
        raise CatalogueError(f"{path}: comments without a message at the end")
    return entries


def escape(text):
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif ord(c) < 32 or c == "\x7f":
            out.append("\\%03o" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def _format(keyword, text):
    pieces = text.split("\n")
    if len(pieces) > 2 or (len(pieces) == 2 and pieces[1] != ""):
        # One line of the file per line of the text, after an empty first
        # string, as translators are used to reading them.
        parts = [p + "\n" for p in pieces[:-1]]
        if pieces[-1]:
            parts.append(pieces[-1])
        return [f'{keyword} ""'] + [f'"{escape(p)}"' for p in parts]
    return [f'{keyword} "{escape(text)}"']


def write(path, entries):
    lines = []
    for n, entry in enumerate(entries):
        if n:
            lines.append("")
        lines.extend(entry.comments)
        if entry.msgctxt is not None:
            lines.extend(_format("msgctxt", entry.msgctxt))
        lines.extend(_format("msgid", entry.msgid))
        if entry.msgid_plural is not None:
            lines.extend(_format("msgid_plural", entry.msgid_plural))
            for index in sorted(entry.msgstr_plural):
                lines.extend(_format(f"msgstr[{index}]", entry.msgstr_plural[index]))
        else:
            lines.extend(_format("msgstr", entry.msgstr or ""))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
