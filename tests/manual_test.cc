// The info manual as a reader meets it: the pages that the programs' help
// points at ("info fenwood 'install invocation'", with the installed
// program's name) exist, and they describe every option, operator and
// backup control.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"

namespace {

// The text of NODE (with its subnodes when SUBNODES) as the info reader
// shows it in the C locale, or an empty string after a failed check.
std::string read_node(const std::string &node, bool subnodes) {
  if (FENWOOD_MAKEINFO[0] == '\0' || FENWOOD_INFO_READER[0] == '\0')
    return "";
  std::vector<std::string> argv = {"info", "--file", FENWOOD_INFO_FILE,
                                   "--node", node};
  if (subnodes)
    argv.push_back("--subnodes");
  argv.insert(argv.end(), {"--output", "-"});
  RunResult r = run_program(FENWOOD_INFO_READER, argv);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  // The reader falls back to the Top node, still with status 0, when the
  // node does not exist; only the header line tells.
  std::string header = "File: fenwood.info,  Node: " + node + ",";
  EXPECT_EQ(r.out.compare(0, header.size(), header), 0)
      << r.command << " shows:\n"
      << r.out.substr(0, r.out.find('\n'));
  return r.out;
}

#define SKIP_WITHOUT_MANUAL()                                                  \
  do {                                                                         \
    if (FENWOOD_MAKEINFO[0] == '\0')                                           \
      GTEST_SKIP() << "makeinfo was not found: the manual is not built";       \
    if (FENWOOD_INFO_READER[0] == '\0')                                        \
      GTEST_SKIP() << "the info reader was not found";                         \
  } while (0)

// Every WORD must appear in TEXT between the quotes of the C locale.
void expect_all_quoted(const std::string &node, const std::string &text,
                       const std::vector<std::string> &words) {
  for (const std::string &w : words)
    EXPECT_NE(text.find("'" + w + "'"), std::string::npos)
        << "node \"" << node << "\" does not show '" << w << "'";
}

} // namespace

// The nodes are named after the installed programs.
#define TEST_NODE FENWOOD_PROGRAM_PREFIX "test invocation"
#define INSTALL_NODE FENWOOD_PROGRAM_PREFIX "install invocation"

TEST(Manual, HelpPagesResolve) {
  SKIP_WITHOUT_MANUAL();
  for (const std::string node : {TEST_NODE, INSTALL_NODE}) {
    EXPECT_NE(read_node(node, false), "") << node;
    // As the help text has it typed: the node's name as a menu item of the
    // manual, which the reader follows from the top.
    std::vector<std::string> argv = {"info", "--file",   FENWOOD_INFO_FILE,
                                     node,   "--output", "-"};
    RunResult r = run_program(FENWOOD_INFO_READER, argv);
    std::string header = "File: fenwood.info,  Node: " + node + ",";
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out.compare(0, header.size(), header), 0)
        << r.command << " shows:\n"
        << r.out.substr(0, r.out.find('\n'));
  }
}

TEST(Manual, InstallPageShowsEveryOption) {
  SKIP_WITHOUT_MANUAL();
  const std::string node = INSTALL_NODE;
  std::string text = read_node(node, false);
  expect_all_quoted(node, text,
                    {"--backup[=CONTROL]",
                     "-b",
                     "-c",
                     "-C",
                     "--compare",
                     "-d",
                     "--directory",
                     "-D",
                     "-g GROUP",
                     "--group=GROUP",
                     "-m MODE",
                     "--mode=MODE",
                     "-o OWNER",
                     "--owner=OWNER",
                     "-p",
                     "--preserve-timestamps",
                     "--preserve-context",
                     "-s",
                     "--strip",
                     "--strip-program=PROGRAM",
                     "-S SUFFIX",
                     "--suffix=SUFFIX",
                     "--sync",
                     "-t DIRECTORY",
                     "--target-directory=DIRECTORY",
                     "-T",
                     "--no-target-directory",
                     "-v",
                     "--verbose",
                     "-Z CONTEXT",
                     "--context=CONTEXT",
                     "--manifest=FILE",
                     "--destdir=DIR",
                     "--unprivileged",
                     "--complete-manifest",
                     "--help",
                     "--version"});
  std::string environment = read_node("install environment", false);
  expect_all_quoted(
      "install environment", environment,
      {"SIMPLE_BACKUP_SUFFIX", "VERSION_CONTROL", "POSIXLY_CORRECT", "PATH"});
  std::string packaging = read_node("install packaging", false);
  expect_all_quoted("install packaging", packaging,
                    {"#mtree", "sha256digest="});
  for (const char *text :
       {"Packaging without root", "bsdtar -cf pkg.tar",
        "install --complete-manifest --manifest=", "type=link"})
    EXPECT_NE(packaging.find(text), std::string::npos) << text;
  std::string backups = read_node("Backup options", false);
  expect_all_quoted(
      "Backup options", backups,
      {"none", "off", "simple", "never", "existing", "nil", "numbered", "t"});
}

TEST(Manual, TestPagesShowEveryOperator) {
  SKIP_WITHOUT_MANUAL();
  std::string text = read_node(TEST_NODE, true);
  std::vector<std::string> words = {
      "! EXPR",
      "EXPR1 -a EXPR2",
      "EXPR1 -o EXPR2",
      "( EXPR )",
      "-n STRING",
      "-z STRING",
      "STRING1 = STRING2",
      "STRING1 == STRING2",
      "STRING1 != STRING2",
      "FILE1 -nt FILE2",
      "FILE1 -ot FILE2",
      "FILE1 -ef FILE2",
      "-t FD",
      "-l STRING",
  };
  for (const char *op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})
    words.push_back(std::string("N1 ") + op + " N2");
  for (char letter : std::string("abcdefghkprsuwxGLOS"))
    words.push_back(std::string("-") + letter + " FILE");
  expect_all_quoted(TEST_NODE, text, words);
}

// The examples run the programs by their installed names, with a program
// prefix too; a line of an example never starts with the plain name then.
TEST(Manual, ExamplesNameTheInstalledPrograms) {
  SKIP_WITHOUT_MANUAL();
  const std::string prefix = FENWOOD_PROGRAM_PREFIX;
  const struct {
    const char *node;
    std::string line;
  } cases[] = {
      {"install examples", prefix + "install -C -m 644 config.h"},
      {"install examples", "INSTALL = " + prefix + "install\n"},
      {"test examples", "if " + prefix + "test -f config.cache; then"},
      {"install exit status", "Try `" + prefix + "install --help'"},
  };
  for (const auto &c : cases) {
    std::string text = read_node(c.node, false);
    EXPECT_NE(text.find(c.line), std::string::npos)
        << "node \"" << c.node << "\" lacks: " << c.line;
    if (prefix.empty())
      continue;
    for (const char *plain : {"\n     install ", "\n     test "})
      EXPECT_EQ(text.find(plain), std::string::npos)
          << "node \"" << c.node << "\" has an example line of the plain "
          << "name:" << plain;
  }
}
