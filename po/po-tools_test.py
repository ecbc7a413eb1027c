"""Tests of the catalogue scripts: make-en-quot and check-template, run as
the build runs them, on small templates written by each test."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402

MSGFMT = shutil.which("msgfmt")

HEADER = r'''# SOME DESCRIPTIVE TITLE.
#, fuzzy
msgid ""
msgstr ""
"Project-Id-Version: fenwood 0.1.0\n"
"Report-Msgid-Bugs-To: bugs@fenwood.invalid\n"
"POT-Creation-Date: 2026-12-20 12:00+0000\n"
"PO-Revision-Date: YEAR-MO-DA HO:MI+ZONE\n"
"Last-Translator: FULL NAME <EMAIL@ADDRESS>\n"
"Language-Team: LANGUAGE <LL@li.org>\n"
"Language: \n"
"MIME-Version: 1.0\n"
"Content-Type: text/plain; charset=CHARSET\n"
"Content-Transfer-Encoding: 8bit\n"
"Plural-Forms: nplurals=INTEGER; plural=EXPRESSION;\n"
'''

L, R = "\u2018", "\u2019"


def quoted(text):
    return '"' + catalogue.escape(text) + '"'


def template(messages):
    """A template with one entry per (msgid, msgid_plural or None)."""
    parts = [HEADER]
    for n, (msgid, plural) in enumerate(messages):
        parts.append(f"\n#: src/x.cc:{n + 1}\n#, c-format\nmsgid {quoted(msgid)}\n")
        if plural is None:
            parts.append('msgstr ""\n')
        else:
            parts.append(f'msgid_plural {quoted(plural)}\nmsgstr[0] ""\nmsgstr[1] ""\n')
    return "".join(parts)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="po-tools-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def run_script(self, name, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, name), *args],
                              capture_output=True, text=True)


class MakeEnQuot(Scratch):
    def make(self, messages):
        pot = self.write("t.pot", template(messages))
        r = self.run_script("make-en-quot", pot, self.path("en@quot.po"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout + r.stderr, "")
        return catalogue.read(self.path("en@quot.po"))

    def test_translations(self):
        cases = [
            ("`", L),
            ("'", R),
            ("Try `%s --help' for more information.\n",
             f"Try {L}%s --help{R} for more information.\n"),
            ("The backup suffix is `~', unless set with --suffix.\n\n",
             f"The backup suffix is {L}~{R}, unless set with --suffix.\n\n"),
            ("`a' and `b'", f"{L}a{R} and {L}b{R}"),
            ("`it's' here", f"{L}it's{R} here"),
            ("`%s'", f"{L}%s{R}"),
            ("``", "``"),
            ("`a `b' c", f"`a {L}b{R} c"),
            ("lone ` mark", "lone ` mark"),
            ("')' expected", "')' expected"),
            ("run: info fenwood '%s invocation'\n",
             "run: info fenwood '%s invocation'\n"),
            ("it's", "it's"),
            ("line one `x'\n\t\"two\"\\", f"line one {L}x{R}\n\t\"two\"\\"),
            ("", ""),
        ]
        # The empty msgid belongs to the header; its case is left out here.
        messages = [(msgid, None) for msgid, _ in cases if msgid]
        entries = self.make(messages)
        self.assertEqual(len(entries), len(messages) + 1)
        got = {e.msgid: e.msgstr for e in entries[1:]}
        for msgid, want in cases:
            if msgid:
                self.assertEqual(got[msgid], want, f"msgid {msgid!r}")

    def test_plurals_and_flags(self):
        entries = self.make([("`%d' file", "`%d' files")])
        entry = entries[1]
        self.assertEqual(entry.msgstr_plural, {0: f"{L}%d{R} file",
                                               1: f"{L}%d{R} files"})
        self.assertIn("c-format", entry.flags)

    def test_header(self):
        header = self.make([("x", None)])[0]
        self.assertNotIn("fuzzy", header.flags)
        fields = dict(line.split(": ", 1)
                      for line in header.msgstr.split("\n") if line)
        self.assertEqual(fields["Language"], "en@quot")
        self.assertEqual(fields["Content-Type"], "text/plain; charset=UTF-8")
        self.assertEqual(fields["PO-Revision-Date"], "2026-12-20 12:00+0000")
        self.assertEqual(fields["Project-Id-Version"], "fenwood 0.1.0")
        self.assertEqual(fields["Plural-Forms"], "nplurals=2; plural=(n != 1);")

    @unittest.skipIf(MSGFMT is None, "msgfmt was not found")
    def test_compiles_without_complaint(self):
        self.make([("Try `%s --help'.\n", None), ("`", None), ("'", None),
                   ("`%d' file", "`%d' files")])
        r = subprocess.run([MSGFMT, "--check", "-o", self.path("x.mo"),
                            self.path("en@quot.po")],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_rejects_a_broken_template(self):
        pot = self.write("bad.pot", HEADER + '\nmsgid "unterminated\nmsgstr ""\n')
        r = self.run_script("make-en-quot", pot, self.path("out.po"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad.pot:17: expected a quoted string", r.stderr)
        self.assertFalse(os.path.exists(self.path("out.po")))


class CheckTemplate(Scratch):
    def tree(self, potfiles, sources):
        root = tempfile.mkdtemp(prefix="tree-", dir=self.dir)
        for top in ("lib", "src", "po"):
            os.makedirs(os.path.join(root, top))
        files = dict(sources)
        files["po/POTFILES"] = "# comment\n" + "".join(f + "\n" for f in potfiles)
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def check(self, committed, fresh, root=None):
        if root is None:
            root = self.tree([], {})
        return self.run_script("check-template",
                               self.write("committed.pot", template(committed)),
                               self.write("fresh.pot", template(fresh)), root)

    def test_up_to_date_passes(self):
        msgs = [("a", None), ("`b'", None), ("%d c", "%d cs")]
        r = self.check(msgs, msgs)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        # Messages no longer used do no harm.
        r = self.check(msgs + [("old", None)], msgs)
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_missing_messages_are_named(self):
        r = self.check([("a", None)], [("a", None), ("new\n", None), ("b", None)])
        self.assertEqual(r.returncode, 1)
        committed = self.path("committed.pot")
        self.assertEqual(r.stdout,
                         f'{committed}: missing "new\\n" from src/x.cc:2\n'
                         f'{committed}: missing "b" from src/x.cc:3\n'
                         "2 missing messages, 0 unlisted sources; "
                         "`make pot` refreshes the template\n")

    def test_unlisted_sources_are_named(self):
        root = self.tree(["lib/listed.cc"], {
            "lib/listed.cc": 'f(_("x"));\n',
            "lib/unlisted.cc": 'error(0, 0, _ ( "y"));\n',
            "lib/marked.h": 'const char *m = N_("z");\n',
            "lib/plain.cc": 'int foo_("not a mark");\n',
            "lib/unlisted_test.cc": 'EXPECT(_("t"));\n',
            "src/tool.cc": 'puts(_("w"));\n',
        })
        r = self.check([], [], root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout,
                         "po/POTFILES: lib/marked.h has texts for translation but is not listed\n"
                         "po/POTFILES: lib/unlisted.cc has texts for translation but is not listed\n"
                         "po/POTFILES: src/tool.cc has texts for translation but is not listed\n"
                         "0 missing messages, 3 unlisted sources; "
                         "`make pot` refreshes the template\n")


if __name__ == "__main__":
    unittest.main()
