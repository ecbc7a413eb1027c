// The bash completion of install: the built completion file is sourced into
// bash after the bash-completion library, and its function is called with
// the words bash would hand it for a command line.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"
#include "scratch-dir.h"

namespace {

// Sources the library ($1) and the completion file ($2), finds the function
// registered for the command ($3), and calls it for the words that follow,
// the last being the one under the cursor at the end of the line ($4).
// compopt only works inside a real completion, so a stand-in records what
// the function asks of it.
const char harness[] = R"(
. "$1" || exit 90
. "$2" || exit 91
command=$3 line=$4
shift 4
registered=$(complete -p "$command") || exit 92
printf 'registered %s\n' "$registered"
read -ra registered_words <<<"$registered"
options=
compopt() { local IFS=' '; options+=" $*"; }
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
COMPREPLY=()
"${registered_words[2]}" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for word in "${COMPREPLY[@]}"; do printf 'reply %s\n' "$word"; done
printf 'options%s\n' "$options"
)";

// Splits LINE into words as bash does for completion: blanks separate words,
// and each run of word-break characters (COMP_WORDBREAKS less the quotes) is
// a word of its own.  A line that ends in a blank ends in an empty word.
std::vector<std::string> completion_words(const std::string &line) {
  const std::string breaks = "><=;|&(:";
  std::vector<std::string> words;
  std::string word;
  bool in_breaks = false;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
      continue;
    }
    bool is_break = breaks.find(c) != std::string::npos;
    if (!word.empty() && is_break != in_breaks) {
      words.push_back(word);
      word.clear();
    }
    in_breaks = is_break;
    word += c;
  }
  words.push_back(word);
  return words;
}

struct Completion {
  std::string registered; // the `complete -p` line of the command
  std::set<std::string> reply;
  std::string options; // what the function passed to compopt
};

// Completes LINE (which names the command as its first word) in DIR.
Completion complete_line(const std::string &line, const std::string &dir) {
  std::vector<std::string> argv = {"bash",
                                   "-c",
                                   harness,
                                   "bash",
                                   FENWOOD_BASH_COMPLETION_LIBRARY,
                                   FENWOOD_INSTALL_COMPLETION,
                                   FENWOOD_INSTALL_COMMAND,
                                   line};
  for (const std::string &word : completion_words(line))
    argv.push_back(word);
  RunOptions options;
  options.cwd = dir;
  RunResult r = run_program("/bin/bash", argv, options);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  EXPECT_EQ(r.err, "") << line;
  Completion c;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos)
      end = r.out.size();
    std::string text = r.out.substr(start, end - start);
    start = end + 1;
    if (text.rfind("registered ", 0) == 0)
      c.registered = text.substr(11);
    else if (text.rfind("reply ", 0) == 0)
      c.reply.insert(text.substr(6));
    else if (text.rfind("options", 0) == 0)
      c.options = text.substr(7);
    else
      ADD_FAILURE() << line << ": unexpected harness output: " << text;
  }
  return c;
}

std::string command_line(const std::string &rest) {
  return std::string(FENWOOD_INSTALL_COMMAND) + " " + rest;
}

std::string show(const std::set<std::string> &words) {
  std::string text;
  for (const std::string &w : words)
    text += " [" + w + "]";
  return text;
}

class InstallCompletion : public testing::Test {
protected:
  void SetUp() override {
    if (FENWOOD_BASH_COMPLETION_LIBRARY[0] == '\0')
      GTEST_SKIP() << "the bash-completion library is not installed "
                      "(packages/build.txt)";
    ASSERT_EQ(mkdir((scratch / "sub").c_str(), 0755), 0);
    for (const char *name : {"subfile", "-dash", "other"}) {
      int fd = open((scratch / name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << name;
      close(fd);
    }
  }

  struct Case {
    std::string rest; // the command line after the command name
    std::set<std::string> reply;
    bool nospace = false; // the completion waits for an option's argument
  };

  void check(const std::vector<Case> &cases) {
    for (const Case &k : cases) {
      std::string line = command_line(k.rest);
      Completion c = complete_line(line, scratch.path);
      EXPECT_EQ(show(c.reply), show(k.reply)) << "completing: " << line;
      EXPECT_EQ(c.options.find("nospace") != std::string::npos, k.nospace)
          << "completing: " << line << "\ncompopt:" << c.options;
    }
  }

  ScratchDir scratch;
};

const std::set<std::string> backup_keywords = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t"};

const std::set<std::string> long_options = {"--backup",
                                            "--compare",
                                            "--complete-manifest",
                                            "--context=",
                                            "--directory",
                                            "--group=",
                                            "--mode=",
                                            "--no-target-directory",
                                            "--owner=",
                                            "--preserve-timestamps",
                                            "--preserve-context",
                                            "--strip",
                                            "--strip-program=",
                                            "--suffix=",
                                            "--sync",
                                            "--target-directory=",
                                            "--verbose",
                                            "--manifest=",
                                            "--destdir=",
                                            "--unprivileged",
                                            "--help",
                                            "--version"};

const std::set<std::string> short_options = {"-b", "-c", "-C", "-d", "-D",
                                             "-g", "-m", "-o", "-p", "-s",
                                             "-S", "-t", "-T", "-v", "-Z"};

// The names of the user (or group) database that begin with PREFIX.
std::set<std::string> user_names(const std::string &prefix) {
  std::set<std::string> names;
  setpwent();
  while (struct passwd *pw = getpwent())
    if (std::string(pw->pw_name).rfind(prefix, 0) == 0)
      names.insert(pw->pw_name);
  endpwent();
  return names;
}

std::set<std::string> group_names(const std::string &prefix) {
  std::set<std::string> names;
  setgrent();
  while (struct group *gr = getgrent())
    if (std::string(gr->gr_name).rfind(prefix, 0) == 0)
      names.insert(gr->gr_name);
  endgrent();
  return names;
}

} // namespace

TEST(CompletionWords, SplitLikeBash) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(completion_words("install --backup=nu"),
            (Words{"install", "--backup", "=", "nu"}));
  EXPECT_EQ(completion_words("install --backup="),
            (Words{"install", "--backup", "="}));
  EXPECT_EQ(completion_words("install  -o "), (Words{"install", "-o", ""}));
}

TEST_F(InstallCompletion, RegisteredForTheInstalledName) {
  Completion c = complete_line(command_line(""), scratch.path);
  EXPECT_EQ(c.registered, std::string("complete -F _fenwood_install ") +
                              FENWOOD_INSTALL_COMMAND);
}

TEST_F(InstallCompletion, Options) {
  std::set<std::string> all = long_options;
  all.insert(short_options.begin(), short_options.end());
  check({
      {"--back", {"--backup"}},
      {"--backup", {"--backup"}},
      {"--ow", {"--owner="}, true},
      {"--target", {"--target-directory="}, true},
      {"--s", {"--strip", "--strip-program=", "--suffix=", "--sync"}},
      {"--pre", {"--preserve-timestamps", "--preserve-context"}},
      {"--", long_options},
      {"-", all},
      {"-d --ver", {"--verbose", "--version"}},
      {"--bogus", {}},
  });
}

TEST_F(InstallCompletion, BackupControl) {
  check({
      {"--backup=nu", {"numbered"}},
      {"--backup=n", {"none", "never", "nil", "numbered"}},
      {"--backup=", backup_keywords},
      {"--backup=x", {}},
      // -b and a bare --backup take no argument: the next word is an operand.
      {"--backup s", {"sub", "subfile"}},
      {"-b s", {"sub", "subfile"}},
  });
}

TEST_F(InstallCompletion, OwnersAndGroups) {
  // The super-user's entries exist everywhere; the rest of each list comes
  // from the databases themselves.
  ASSERT_EQ(user_names("ro").count("root"), 1u);
  ASSERT_EQ(group_names("ro").count("root"), 1u);
  check({
      {"-o ro", user_names("ro")},
      {"--owner ro", user_names("ro")},
      {"--owner=ro", user_names("ro")},
      {"-o ", user_names("")},
      {"-g ro", group_names("ro")},
      {"--group ro", group_names("ro")},
      {"--group=ro", group_names("ro")},
      {"-g ", group_names("")},
  });
}

TEST_F(InstallCompletion, DirectoriesAndFiles) {
  check({
      {"-t s", {"sub"}},
      {"--target-directory s", {"sub"}},
      {"--target-directory=s", {"sub"}},
      {"--destdir s", {"sub"}},
      {"--destdir=s", {"sub"}},
      {"--manifest=s", {"sub", "subfile"}},
      {"s", {"sub", "subfile"}},
      {"-m 644 s", {"sub", "subfile"}},
      {"-D -t sub o", {"other"}},
      {"o", {"other"}},
      // Past "--", a word that begins with "-" is a file name.
      {"-- -", {"-dash"}},
      {"-v -- --", {}},
  });
}

TEST_F(InstallCompletion, FreeTextArguments) {
  // Modes, suffixes and security contexts have nothing to offer, and an
  // option without an argument given one offers nothing either.
  check({
      {"-m s", {}},
      {"--mode=", {}},
      {"-S s", {}},
      {"--suffix=", {}},
      {"-Z s", {}},
      {"--context=s", {}},
      {"--verbose=s", {}},
  });
}

TEST_F(InstallCompletion, StripProgramIsACommand) {
  Completion c =
      complete_line(command_line("--strip-program=bas"), scratch.path);
  EXPECT_EQ(c.reply.count("bash"), 1u) << show(c.reply);
  for (const std::string &w : c.reply)
    EXPECT_EQ(w.rfind("bas", 0), 0u) << w;
}

TEST_F(InstallCompletion, OffersTheOptionsTheHelpTextLists) {
  // Each option line of the help text begins with a short option, a long
  // one, or both; a long option's required argument shows as "=ARG", an
  // optional one as "[=ARG]", which the completion leaves to be typed.
  RunResult help = run_program(program_path("install"), {"install", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::regex option_line(
      "^ {2,6}(-[A-Za-z])?(?:, )?(--[a-z-]+)?(\\[=[A-Z]+\\]|=[A-Z]+)?(?:  |$)");
  std::set<std::string> listed;
  size_t start = 0;
  while (start < help.out.size()) {
    size_t end = help.out.find('\n', start);
    std::string line = help.out.substr(start, end - start);
    start = end == std::string::npos ? help.out.size() : end + 1;
    std::smatch m;
    if (!std::regex_search(line, m, option_line) ||
        (!m[1].matched && !m[2].matched))
      continue;
    if (m[1].matched)
      listed.insert(m[1]);
    if (m[2].matched)
      listed.insert(m[2].str() + (m[3].str().rfind("=", 0) == 0 ? "=" : ""));
  }
  Completion c = complete_line(command_line("-"), scratch.path);
  EXPECT_EQ(show(c.reply), show(listed));
}
