// The programs' diagnostics and help as users of other languages meet them:
// through the build's catalogues (found with the test-only catalogue
// redirector instead of the configured system directory), in a real German
// UTF-8 locale made for the tests, through LANGUAGE in C.UTF-8, under
// en@quot, and unchanged in the C locale.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "run-program.h"

namespace {

// „ and “, the German marks around quoted names.
#define DE_LQ "\xe2\x80\x9e"
#define DE_RQ "\xe2\x80\x9c"
// ‘ and ’, the en@quot marks.
#define EN_LQ "\xe2\x80\x98"
#define EN_RQ "\xe2\x80\x99"

std::string preload_redirect() {
  return std::string("LD_PRELOAD=") + FENWOOD_CATALOGUE_REDIRECT_PATH;
}

std::vector<std::string> with_catalogues(std::vector<std::string> locale) {
  locale.push_back(preload_redirect());
  locale.push_back(std::string("FENWOOD_TEST_LOCALEDIR=") +
                   FENWOOD_BUILD_LOCALE_DIR);
  return locale;
}

const std::vector<std::string> german_locale = {"LOCPATH=" FENWOOD_TEST_LOCPATH,
                                                "LC_ALL=de_DE.UTF-8"};
const std::vector<std::string> german_language = {"LC_ALL=C.UTF-8",
                                                  "LANGUAGE=de"};

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class TranslatedOutput : public testing::Test {
protected:
  void SetUp() override {
    for (const char *mo :
         {"/de/LC_MESSAGES/fenwood.mo", "/en@quot/LC_MESSAGES/fenwood.mo"})
      ASSERT_TRUE(exists(FENWOOD_BUILD_LOCALE_DIR + std::string(mo)))
          << FENWOOD_BUILD_LOCALE_DIR << mo << " was not built";
    ASSERT_TRUE(exists(FENWOOD_TEST_LOCPATH "/de_DE.UTF-8/LC_CTYPE"))
        << "the test locale de_DE.UTF-8 was not made in " FENWOOD_TEST_LOCPATH;
  }
};

struct Case {
  const char *locale; // for the failure message
  std::vector<std::string> env;
  const char *program;
  std::vector<std::string> words;
  int status;
  std::string err;
};

void run_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunOptions options;
    options.env = c.env;
    RunResult r = run_program(program_path(c.program), argv, options);
    EXPECT_EQ(r.status, c.status) << c.locale << ": " << r.command << "\n"
                                  << r.err;
    EXPECT_EQ(r.err, c.err) << c.locale << ": " << r.command;
    EXPECT_EQ(r.out, "") << c.locale << ": " << r.command;
  }
}

TEST_F(TranslatedOutput, SyntaxErrorsOfTest) {
  const std::string unary = "test: -q: einstelliger Operator erwartet\n";
  const std::string missing =
      "test: fehlendes Argument nach " DE_LQ "b" DE_RQ "\n";
  run_cases({
      {"de_DE.UTF-8",
       with_catalogues(german_locale),
       "test",
       {"-q", "x"},
       2,
       unary},
      // The closing mark inside a name is escaped, so the name stays whole.
      {"de_DE.UTF-8",
       with_catalogues(german_locale),
       "test",
       {"1", "-eq", "x" DE_RQ "y"},
       2,
       "test: ungültige ganze Zahl " DE_LQ "x\\" DE_RQ "y" DE_RQ "\n"},
      // A mark in a message of its own is translated with the message.
      {"de_DE.UTF-8",
       with_catalogues(german_locale),
       "test",
       {"(", "a", "-a", "b"},
       2,
       "test: " DE_LQ ")" DE_RQ " erwartet\n"},
      {"LANGUAGE=de",
       with_catalogues(german_language),
       "test",
       {"-q", "x"},
       2,
       unary},
      {"LANGUAGE=de",
       with_catalogues(german_language),
       "test",
       {"a", "b"},
       2,
       missing},
      {"en@quot",
       with_catalogues({"LC_ALL=C.UTF-8", "LANGUAGE=en@quot"}),
       "test",
       {"a", "b"},
       2,
       "test: missing argument after " EN_LQ "b" EN_RQ "\n"},
      // The C locale ignores LANGUAGE and translates nothing.
      {"C",
       with_catalogues({"LC_ALL=C", "LANGUAGE=de"}),
       "test",
       {"-q", "x"},
       2,
       "test: -q: unary operator expected\n"},
      {"C",
       with_catalogues({"LC_ALL=C", "LANGUAGE=de"}),
       "test",
       {"a", "b"},
       2,
       "test: missing argument after `b'\n"},
  });
}

TEST_F(TranslatedOutput, UsageErrorsOfInstall) {
  const std::string try_help =
      "Weitere Informationen mit " DE_LQ "install --help" DE_RQ ".\n";
  const std::string missing = "install: Dateioperand fehlt\n" + try_help;
  // The list of valid keywords shows each as it must be typed, untranslated.
  const std::string keywords = "  - `none', `off'\n"
                               "  - `simple', `never'\n"
                               "  - `existing', `nil'\n"
                               "  - `numbered', `t'\n";
  run_cases({
      {"de_DE.UTF-8",
       with_catalogues(german_locale),
       "install",
       {},
       1,
       missing},
      {"de_DE.UTF-8",
       with_catalogues(german_locale),
       "install",
       {"--backup=sometimes", "a", "b"},
       1,
       "install: ungültiges Argument " DE_LQ "sometimes" DE_RQ " für " DE_LQ
       "Art der Sicherung" DE_RQ "\n"
       "Gültige Argumente sind:\n" +
           keywords + try_help},
      {"LANGUAGE=de",
       with_catalogues(german_language),
       "install",
       {"a"},
       1,
       "install: Operand für die Zieldatei fehlt nach " DE_LQ "a" DE_RQ "\n" +
           try_help},
      {"en@quot",
       with_catalogues({"LC_ALL=C.UTF-8", "LANGUAGE=en@quot"}),
       "install",
       {"a"},
       1,
       "install: missing destination file operand after " EN_LQ "a" EN_RQ "\n"
       "Try " EN_LQ "install --help" EN_RQ " for more information.\n"},
      {"C",
       with_catalogues({"LC_ALL=C", "LANGUAGE=de"}),
       "install",
       {},
       1,
       "install: missing file operand\n"
       "Try `install --help' for more information.\n"},
  });
}

// The catalogues are found only where the programs are told to look: the
// configured directory, which the build does not install into.
TEST_F(TranslatedOutput, ProgramsReadTheConfiguredDirectory) {
  if (exists(FENWOOD_LOCALEDIR "/de/LC_MESSAGES/fenwood.mo"))
    GTEST_SKIP() << "a German catalogue is installed in " FENWOOD_LOCALEDIR;
  run_cases({
      {"de_DE.UTF-8 without the redirector",
       german_locale,
       "test",
       {"-q", "x"},
       2,
       "test: -q: unary operator expected\n"},
      {"de_DE.UTF-8 without the redirector",
       german_locale,
       "install",
       {},
       1,
       "install: missing file operand\n"
       "Try `install --help' for more information.\n"},
  });
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Characters, not bytes: the width a terminal gives the line.
size_t characters(const std::string &line) {
  size_t n = 0;
  for (unsigned char c : line)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Every piece of the help is translated, and the German lines still fit a
// terminal of 80 columns (but for the configured addresses of the trailer,
// whose length the translation does not decide).
TEST_F(TranslatedOutput, HelpOfInstallInGerman) {
  RunResult english =
      run_program(program_path("install"), {"install", "--help"});
  ASSERT_EQ(english.status, 0) << english.err;
  RunOptions options;
  options.env = with_catalogues(german_locale);
  RunResult german =
      run_program(program_path("install"), {"install", "--help"}, options);
  ASSERT_EQ(german.status, 0) << german.err;
  EXPECT_EQ(german.err, "");
  EXPECT_EQ(
      german.out.rfind("Aufruf: install [OPTION]... [-T] QUELLE ZIEL\n"
                       "  oder: install [OPTION]... QUELLE... VERZEICHNIS\n",
                       0),
      0u)
      << german.out;
  // The locale is not an English one, so the trailer names the translators.
  EXPECT_NE(german.out.find("Übersetzungsfehler in install bitte an "
                            "<" PACKAGE_TRANSLATION_PAGE ">\n"),
            std::string::npos)
      << german.out;

  std::vector<std::string> english_lines = lines_of(english.out);
  for (const std::string &line : lines_of(german.out)) {
    if (line.find('<') == std::string::npos &&
        line.find(PACKAGE_BUG_ADDRESS) == std::string::npos) {
      EXPECT_LE(characters(line), 80u) << "too wide: " << line;
    }
    if (line.empty())
      continue;
    for (const std::string &e : english_lines)
      EXPECT_NE(line, e) << "left in English";
  }
}

} // namespace
