// install: copies files into place and gives them a mode, an owner, a group,
// times and a security context; or makes directories.  This unit reads the
// command line, settles the combinations of options and picks the form.

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup.h"
#include "checked-alloc.h"
#include "complete-manifest.h"
#include "config.h"
#include "copy-identity.h"
#include "copy-options.h"
#include "dest-dir.h"
#include "filename.h"
#include "frame.h"
#include "install-dirs.h"
#include "install-file.h"
#include "install-manifest.h"
#include "install-settings.h"
#include "keyword.h"
#include "mode-change.h"
#include "name-repeats.h"
#include "quote.h"
#include "savewd.h"
#include "translate.h"
#include "xstrtol.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

// Codes of the options that have no short form; --help and --version keep
// the two values below CHAR_MIN that no short option can take.
enum {
  OPTION_PRESERVE_CONTEXT = CHAR_MAX + 1,
  OPTION_STRIP_PROGRAM,
  OPTION_MANIFEST,
  OPTION_DESTDIR,
  OPTION_UNPRIVILEGED,
  OPTION_SYNC,
  OPTION_COMPLETE_MANIFEST,
  OPTION_HELP = CHAR_MIN - 2,
  OPTION_VERSION = CHAR_MIN - 3,
};

static const char short_options[] = "bcCsDdg:m:o:pt:TvS:Z:";

static const option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"complete-manifest", no_argument, nullptr, OPTION_COMPLETE_MANIFEST},
    {"context", required_argument, nullptr, 'Z'},
    {"destdir", required_argument, nullptr, OPTION_DESTDIR},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"manifest", required_argument, nullptr, OPTION_MANIFEST},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, OPTION_PRESERVE_CONTEXT},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, OPTION_STRIP_PROGRAM},
    {"suffix", required_argument, nullptr, 'S'},
    {"sync", no_argument, nullptr, OPTION_SYNC},
    {"target-directory", required_argument, nullptr, 't'},
    {"unprivileged", no_argument, nullptr, OPTION_UNPRIVILEGED},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// What the command line asked for beyond the two settings records; lives
// only while main runs.
struct CommandLine {
  const char *target_directory = nullptr;
  int target_errno = 0; // ENOENT: -t names a directory for -D to make
  bool no_target_directory = false;
  bool make_leading_dirs = false;
  bool backups_wanted = false;
  const char *version_control = nullptr;
  const char *suffix = nullptr;
  const char *mode_text = nullptr;
  const char *owner_name = nullptr;
  const char *group_name = nullptr;
  const char *context = nullptr;
  bool strip_program_given = false;
  const char *manifest = nullptr;
  const char *destdir = nullptr;
  bool unprivileged = false;
  bool complete_manifest = false;
};

// With STATUS 0 the help text on standard output, else the hint to ask for
// it on standard error; then exits with STATUS.
[[noreturn]] static void install_usage(int status) {
  if (status != 0) {
    fprintf(stderr, _("Try `%s --help' for more information.\n"), invoked_name);
    exit(status);
  }
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         invoked_name, invoked_name, invoked_name, invoked_name);
  fputs(_("\n"
          "This install program copies files (often just compiled) into "
          "destination\n"
          "locations you choose.  If you want to download and install a "
          "ready-to-use\n"
          "package on a Tarvo/Linux system, you should instead be using a "
          "package manager\n"
          "like yum(1) or apt-get(1).\n"
          "\n"
          "In the first three forms, copy SOURCE to DEST or multiple "
          "SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and "
          "owner/group.\n"
          "In the 4th form, create all components of the given "
          "DIRECTORY(ies).\n"
          "\n"),
        stdout);
  fputs(_("Mandatory arguments to long options are mandatory for short "
          "options too.\n"),
        stdout);
  fputs(_("      --backup[=CONTROL]  make a backup of each existing "
          "destination file\n"
          "  -b                  like --backup but does not accept an "
          "argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare each pair of source and destination "
          "files, and\n"
          "                        in some cases, do not modify the "
          "destination at all\n"
          "  -d, --directory     treat all arguments as directory names; "
          "create all\n"
          "                        components of the specified directories\n"),
        stdout);
  fputs(_("  -D                  create all leading components of DEST "
          "except the last,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' "
          "current group\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead "
          "of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of "
          "SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments "
          "into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "  -v, --verbose       print the name of each directory as it is "
          "created\n"),
        stdout);
  fputs(_("      --sync          write each file to the disk before it is "
          "put in place,\n"
          "                        and its directory after that\n"),
        stdout);
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z, --context=CONTEXT  set SELinux security context of files "
          "and directories\n"),
        stdout);
  fputs(_("      --manifest=FILE  append an mtree line for each file and "
          "directory\n"
          "                        installed to FILE\n"
          "      --destdir=DIR  name them in FILE relative to DIR, and refuse "
          "any\n"
          "                        destination outside DIR\n"
          "      --unprivileged  never change owner or group: -o and -g only "
          "go\n"
          "                        into the manifest\n"),
        stdout);
  fputs(_("      --complete-manifest  with --manifest and --destdir and no "
          "operand,\n"
          "                        after the installs: rewrite FILE whole "
          "with every\n"
          "                        file, link and directory under DIR\n"),
        stdout);
  fputs(_("      --help     display this help and exit\n"), stdout);
  fputs(_("      --version  output version information and exit\n"), stdout);
  fputs(_("\n"
          "The backup suffix is `~', unless set with --suffix or "
          "SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup "
          "option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  fputs(_("  none, off       never make backups (even if --backup is "
          "given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple "
          "otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  print_help_trailer();
  exit(0);
}

static void usage_after_bad_keyword() {
  install_usage(1);
}

// -t DIRECTORY, checked when it is met so that a bad one stops the program
// before any operand is looked at.
static void set_target_directory(CommandLine *cl, const char *directory) {
  if (cl->target_directory)
    error(1, 0, _("multiple target directories specified"));
  struct stat st;
  if (stat(directory, &st) != 0) {
    // A missing directory is made when -D came before; otherwise it stops
    // the program here, before any later option is acted on.
    if (errno == ENOENT && cl->make_leading_dirs) {
      cl->target_directory = directory;
      cl->target_errno = errno;
      return;
    }
    error(1, errno, _("accessing %s"), quote_name(directory));
  }
  if (!S_ISDIR(st.st_mode))
    error(1, 0, _("target %s is not a directory"), quote_name(directory));
  cl->target_directory = directory;
}

// Reads the options into CL, install_settings and CO; returns the index of
// the first operand.  Long for a reason: one case per option, each a store.
static int read_options(int argc, char **argv, CommandLine *cl,
                        CopyOptions *co) {
  InstallSettings &s = install_settings;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) !=
         -1) {
    switch (c) {
    case 'b':
      cl->backups_wanted = true;
      if (optarg)
        cl->version_control = optarg;
      break;
    case 'c':
      break;
    case 'C':
      s.compare_first = true;
      break;
    case 'd':
      s.directories_only = true;
      break;
    case 'D':
      cl->make_leading_dirs = true;
      break;
    case 'g':
      cl->group_name = optarg;
      break;
    case 'm':
      cl->mode_text = optarg;
      break;
    case 'o':
      cl->owner_name = optarg;
      break;
    case 'p':
      co->copy_times = true;
      break;
    case 's':
      s.strip_wanted = true;
      // The strip child must be reaped by our wait, whatever disposition
      // the invoker left us.
      signal(SIGCHLD, SIG_DFL);
      break;
    case OPTION_STRIP_PROGRAM:
      s.strip_program = optarg; // argv lives until exit
      cl->strip_program_given = true;
      break;
    case OPTION_SYNC:
      s.sync_wanted = true;
      break;
    case 'S':
      cl->suffix = optarg;
      cl->backups_wanted = true;
      break;
    case 't':
      set_target_directory(cl, optarg);
      break;
    case 'T':
      cl->no_target_directory = true;
      break;
    case 'v':
      co->verbose = true;
      break;
    case OPTION_MANIFEST:
      cl->manifest = optarg;
      break;
    case OPTION_DESTDIR:
      cl->destdir = optarg;
      break;
    case OPTION_UNPRIVILEGED:
      cl->unprivileged = true;
      break;
    case OPTION_COMPLETE_MANIFEST:
      cl->complete_manifest = true;
      break;
    case OPTION_PRESERVE_CONTEXT:
      if (!s.selinux_active) {
        error(0, 0,
              _("WARNING: ignoring --preserve-context; this kernel is not "
                "SELinux-enabled"));
        break;
      }
      co->copy_context = true;
      s.apply_default_context = false;
      break;
    case 'Z':
      if (!s.selinux_active) {
        error(0, 0,
              _("WARNING: ignoring --context (-Z); this kernel is not "
                "SELinux-enabled"));
        break;
      }
      cl->context = optarg;
      s.apply_default_context = false;
      break;
    case OPTION_HELP:
      install_usage(0);
    case OPTION_VERSION:
      // Named as it was invoked, as the help is: an installation with a
      // program prefix says fw-install.
      print_version(stdout, last_name_component(invoked_name), PACKAGE_NAME,
                    PACKAGE_VERSION, PACKAGE_AUTHOR,
                    static_cast<const char *>(nullptr));
      exit(0);
    default:
      install_usage(1);
    }
  }
  return optind;
}

// The ID named by NAME: a user (group when IS_GROUP) of that name, else a
// number.  A name that is neither ends the program.  *RECORDED receives
// which of the two it was, for the manifest.
static uint32_t owner_or_group_id(const char *name, bool is_group,
                                  ManifestOwner *recorded) {
  uint32_t id;
  bool found;
  if (is_group) {
    const struct group *gr = getgrnam(name);
    found = gr != nullptr;
    id = found ? gr->gr_gid : 0;
  } else {
    const struct passwd *pw = getpwnam(name);
    found = pw != nullptr;
    id = found ? pw->pw_uid : 0;
  }
  if (!found) {
    unsigned long number;
    // No suffixes: text after the number is ignored, so 12x is 12.  The
    // highest 32-bit number is (uid_t) -1 and (gid_t) -1, which the change
    // of owner takes as "leave unchanged": no file can be given it.
    if (xstrtoul(name, nullptr, 0, &number, nullptr) != CONVERT_OK ||
        number >= UINT32_MAX)
      error(1, 0, is_group ? _("invalid group %s") : _("invalid user %s"),
            quote_name(name));
    id = static_cast<uint32_t>(number);
    recorded->id = id;
  } else {
    recorded->name = name;
  }
  if (is_group)
    endgrent();
  else
    endpwent();
  return id;
}

// Whether NAME can be a user or group name on the system the files are
// meant for: letters, digits and "._-", not beginning with '-', with a '$'
// allowed only at the end after something else; never "." or "..", which
// name directories.  (One beginning with a digit is read as a number.)
static bool name_well_formed(const char *name) {
  if (name[0] == '\0' || name[0] == '-' || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0)
    return false;
  for (const char *p = name; *p != '\0'; p++) {
    bool allowed = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                   (*p >= '0' && *p <= '9') || strchr("._-", *p) != nullptr ||
                   (*p == '$' && p != name && p[1] == '\0');
    if (!allowed)
      return false;
  }
  return true;
}

// What -o or -g asked for when nothing is to be given away.  A text that
// the privileged rule would read as a number is that number, read the same
// way (white space skipped, base 0, text after the number ignored: 09 is 0
// and 12x is 12); anything else is a name, never looked up, since the
// names are those of the system the files are meant for.  A text that is
// neither ends the program.
static ManifestOwner owner_or_group_text(const char *name, bool is_group) {
  ManifestOwner recorded;
  unsigned long number;
  ConvertResult converted = xstrtoul(name, nullptr, 0, &number, nullptr);
  // The highest number means "leave unchanged", as for -o without it.
  if (converted == CONVERT_OK && number < UINT32_MAX)
    recorded.id = static_cast<long long>(number);
  else if (converted == CONVERT_INVALID && name_well_formed(name))
    recorded.name = name;
  else
    error(1, 0, is_group ? _("invalid group %s") : _("invalid user %s"),
          quote_name(name));
  return recorded;
}

// Compiles -m for files and for directories, each applied to mode 0.
static void settle_modes(const char *mode_text) {
  ModeChange *change = compile_mode_spec(mode_text);
  if (!change)
    error(1, 0, _("invalid mode %s"), quote_name(mode_text));
  InstallSettings &s = install_settings;
  s.file_mode = apply_mode_change(0, false, 0, change, nullptr);
  s.dir_mode = apply_mode_change(0, true, 0, change, &s.dir_mode_bits);
  free(change);
}

// Decides from the last operand whether the files go into a directory:
// sets CL's target directory and drops it from *COUNT when it is one.
static void settle_last_operand(CommandLine *cl, char **operands, int *count) {
  const char *last = operands[*count - 1];
  size_t length = strlen(last);
  bool ends_in_slash =
      *last_name_component(last) == '\0' || last[length - 1] == '/';
  struct stat st;
  int stat_errno = 0;
  // fstatat, which the copy binds anyway, rather than stat: a function
  // less for the loader to bind in a run of plain files.
  if (fstatat(AT_FDCWD, last, &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) {
      cl->target_directory = last;
      --*count;
      return;
    }
  } else {
    stat_errno = errno;
    // A missing last operand is a file to be created, unless it is written
    // as a directory.
    if (stat_errno != ENOENT)
      error(1, stat_errno, _("accessing %s"), quote_name(last));
  }
  if (ends_in_slash)
    error(1, stat_errno, _("target %s is not a directory"), quote_name(last));
  if (*count > 2)
    error(1, 0, _("target %s is not a directory"), quote_name(last));
}

// Ends the program on options that cannot be combined with -d or with each
// other; returns only when they can.
static void check_option_conflicts(const CommandLine *cl,
                                   const CopyOptions *co) {
  const InstallSettings &s = install_settings;
  if (s.directories_only) {
    if (s.strip_wanted)
      error(1, 0,
            _("the strip option may not be used when installing a directory"));
    if (cl->target_directory)
      error(1, 0,
            _("target directory not allowed when installing a "
              "directory"));
  }
  if (co->copy_context && cl->context)
    error(1, 0, _("cannot force target context to %s and preserve it"),
          quote_name(cl->context));
}

// Checks the number of the COUNT OPERANDS and settles the target directory
// of CL; a wrong count ends the program with the usage.
static void settle_operands(CommandLine *cl, char **operands, int *count) {
  const InstallSettings &s = install_settings;
  int minimum = s.directories_only || cl->target_directory ? 1 : 2;
  if (*count < minimum) {
    if (*count == 1)
      error(0, 0, _("missing destination file operand after %s"),
            quote_name(operands[0]));
    else
      error(0, 0, _("missing file operand"));
    install_usage(1);
  }
  if (cl->no_target_directory) {
    if (cl->target_directory)
      error(1, 0,
            _("cannot combine --target-directory (-t) and "
              "--no-target-directory (-T)"));
    if (*count > 2) {
      error(0, 0, _("extra operand %s"), quote_name(operands[2]));
      install_usage(1);
    }
  } else if (!s.directories_only && !cl->target_directory) {
    settle_last_operand(cl, operands, count);
  }
}

// Settles the modes, owner and group of install_settings from CL, warning of
// options that have no effect; conflicts with -C end the program.
static void settle_file_settings(const CommandLine *cl, const CopyOptions *co) {
  InstallSettings &s = install_settings;
  if (cl->mode_text)
    settle_modes(cl->mode_text);
  if (cl->strip_program_given && !s.strip_wanted)
    error(0, 0,
          _("WARNING: ignoring --strip-program option as -s option was not "
            "specified"));
  if (s.compare_first) {
    if (co->copy_times) {
      error(0, 0,
            _("options --compare (-C) and --preserve-timestamps are "
              "mutually exclusive"));
      install_usage(1);
    }
    if (s.strip_wanted) {
      error(0, 0,
            _("options --compare (-C) and --strip are mutually "
              "exclusive"));
      install_usage(1);
    }
    if (s.file_mode & 07000)
      error(0, 0,
            _("the --compare (-C) option is ignored when you specify "
              "a mode with non-permission bits"));
  }
}

// Settles the owner and group: given to every file, or with --unprivileged
// only recorded in the manifest; *OWNER and *GROUP receive what the
// manifest records.
static void settle_owners(const CommandLine *cl, ManifestOwner *owner,
                          ManifestOwner *group) {
  InstallSettings &s = install_settings;
  if (cl->unprivileged) {
    if (cl->owner_name)
      *owner = owner_or_group_text(cl->owner_name, false);
    if (cl->group_name)
      *group = owner_or_group_text(cl->group_name, true);
    return;
  }
  if (cl->owner_name)
    s.owner_uid = owner_or_group_id(cl->owner_name, false, owner);
  if (cl->group_name)
    s.group_gid = owner_or_group_id(cl->group_name, true, group);
}

// Installs each of the COUNT SOURCES into DIRECTORY under its last name
// component; returns the exit status.
static int install_into_directory(const char *directory, char **sources,
                                  int count, const CopyOptions *co,
                                  CopyRun *run) {
  NameComponent *names = static_cast<NameComponent *>(
      checked_alloc(static_cast<size_t>(count) * sizeof *names));
  // A file this run made can only be met again under its own name: the
  // run's set holds just the files whose name comes again, sized for them.
  size_t recurring = find_recurring_components(sources, count, names);
  if (recurring > 0)
    run->created_dests = name_set_create_for(hash_name_identity, recurring);
  // Every file is made and placed in the directory opened here, once.
  static DestDir dir;
  manifest_open_dir(&dir, directory);
  int status = 0;
  // Each destination is DIRECTORY joined with a last component, which never
  // starts with a slash: the joined directory part is made once and each
  // name copied after it into one buffer, which the copy does not keep.
  char *base;
  char *dest = join_names_checked(directory, "", &base);
  size_t prefix_length = base - dest, size = prefix_length + 1;
  for (int i = 0; i < count; i++) {
    const NameComponent *name = &names[i];
    if (prefix_length + name->size > size) {
      size = 2 * (prefix_length + name->size);
      dest = static_cast<char *>(checked_realloc(dest, size));
    }
    memcpy(dest + prefix_length, name->base, name->size);
    if (!install_file_in(sources[i], dest, &dir, dest + prefix_length, co, run,
                         name->recurs))
      status = 1;
  }
  free(dest);
  free(names);
  return status; // the directory stays open until the exit
}

// --complete-manifest, which takes the manifest and the staging directory
// and no operand; returns the exit status.
static int complete_staged_manifest(const CommandLine *cl, int count,
                                    char **operands) {
  if (cl->manifest == nullptr || cl->destdir == nullptr) {
    error(0, 0, _("--complete-manifest needs --manifest and --destdir"));
    install_usage(1);
  }
  if (count > 0) {
    error(0, 0, _("extra operand %s"), quote_name(operands[0]));
    install_usage(1);
  }
  return complete_manifest(cl->manifest, cl->destdir);
}

int main(int argc, char **argv) {
  install_settings_init();
  start_program(argv[0], EXIT_FAILURE, flush_and_close_stdin);

  // Lives until exit.
  static CopyOptions co;
  set_install_copy_options(&co);
  CommandLine cl;
  InstallSettings &s = install_settings;
  keyword_failure_hook = usage_after_bad_keyword;
  // Every mode given from here on is exact.
  umask(0);

  int first_operand = read_options(argc, argv, &cl, &co);
  // The environment's suffix gives way to --suffix, and serves backups
  // alone: a run without them does not look for it.
  if (cl.backups_wanted && cl.suffix == nullptr)
    cl.suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  if (cl.complete_manifest)
    return complete_staged_manifest(&cl, argc - first_operand,
                                    argv + first_operand);

  check_option_conflicts(&cl, &co);
  if (cl.suffix)
    backup_suffix = checked_strdup(cl.suffix);
  co.backup_type = cl.backups_wanted ? resolve_backup_type(_("backup type"),
                                                           cl.version_control)
                                     : no_backups;
#if HAVE_SELINUX
  if (cl.context && setfscreatecon(cl.context) < 0)
    error(1, errno, _("failed to set default file creation context to %s"),
          quote_name(cl.context));
#endif

  char **operands = argv + first_operand;
  int count = argc - first_operand;
  settle_operands(&cl, operands, &count);
  settle_file_settings(&cl, &co);
  ManifestOwner owner, group;
  settle_owners(&cl, &owner, &group);
  manifest_start(cl.manifest, cl.destdir, owner, group, cl.unprivileged);

  if (s.directories_only)
    return make_directories(count, operands, &co);
  // Lives until exit, with the maps and sets it points to.
  static CopyRun run;
  copy_run_init(&run);
  if (cl.target_errno != 0 && !make_target_directory(cl.target_directory, &co))
    exit(EXIT_FAILURE);
  if (cl.target_directory)
    return install_into_directory(cl.target_directory, operands, count, &co,
                                  &run);
  if (cl.make_leading_dirs)
    return install_with_leading_dirs(operands[0], operands[1], &co, &run) ? 0
                                                                          : 1;
  return install_one_file(operands[0], operands[1], &co, &run) ? 0 : 1;
}
