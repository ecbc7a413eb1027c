#include "quote.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "checked-alloc.h"
#include "translate.h"

// Never changed: literal style, so quote_for_colon's extra ':' is inert.
static const QuotingOptions default_quoting_options = {};

// One result slot: its buffer and the buffer's size in bytes.
struct QuoteSlot {
  size_t size;
  char *buffer;
};

// Slot 0 starts on static storage so that quoting a short name allocates
// nothing; neither the array nor the buffer may ever reach free.
static char slot0_buffer[256];
static QuoteSlot initial_slots[1] = {{sizeof slot0_buffer, slot0_buffer}};
static QuoteSlot *quote_slots = initial_slots;
static size_t quote_slot_count = 1;

static bool in_byte_set(const unsigned int *set, unsigned char c) {
  return set != nullptr && ((set[c / 32] >> (c % 32)) & 1) != 0;
}

// The catalogue's text for the mark MSGID.  The lookup hands back MSGID's own
// pointer when there is no translation; clocale then falls back to '"'.
static const char *locale_mark(const char *msgid, QuotingStyle style) {
  const char *translation = gettext(msgid);
  if (translation == msgid && style == clocale_style)
    return "\"";
  return translation;
}

// Bytes of a multibyte character that a shell would still interpret even
// inside a sequence that looks printable.
static bool shell_special_trail_byte(unsigned char b) {
  return b == '[' || b == '\\' || b == '^' || b == '`' || b == '|';
}

size_t quote_into_buffer(char *buffer, size_t buffer_size, const char *arg,
                         size_t arg_size, QuotingStyle style, int flags,
                         const unsigned int *quote_these_too,
                         const char *left_quote, const char *right_quote) {
  size_t len = 0;
  bool escapes = false;
  bool omit_outer = (flags & QUOTE_OMIT_OUTER) != 0;
  const char *closing = nullptr;
  size_t closing_len = 0;
  bool unibyte_locale = __ctype_get_mb_cur_max() == 1;

#define STORE(b)                                                               \
  do {                                                                         \
    if (len < buffer_size)                                                     \
      buffer[len] = (b);                                                       \
    len++;                                                                     \
  } while (0)

  switch (style) {
  case literal_style:
    omit_outer = false;
    break;
  case shell_style:
    style = shell_always_style;
    omit_outer = true;
    closing = "'";
    break;
  case shell_always_style:
    if (!omit_outer)
      STORE('\'');
    closing = "'";
    break;
  case c_style:
    if (!omit_outer)
      STORE('"');
    closing = "\"";
    escapes = true;
    break;
  case c_maybe_style:
    style = c_style;
    omit_outer = true;
    closing = "\"";
    escapes = true;
    break;
  case escape_style:
    omit_outer = false;
    escapes = true;
    break;
  case locale_style:
  case clocale_style:
  case custom_style: {
    const char *opening;
    if (style == custom_style) {
      if (left_quote == nullptr || right_quote == nullptr)
        abort(); // the caller must supply both texts
      opening = left_quote;
      closing = right_quote;
    } else {
      // TRANSLATORS: the mark that opens a quoted name in a message.  Use
      // the typographic opening quotation mark of your language if it has
      // one, or "\"" when only plain characters are available.
      opening = locale_mark(N_("`"), style);
      // TRANSLATORS: the mark that closes a quoted name in a message; it
      // must pair with the opening mark above.
      closing = locale_mark(N_("'"), style);
    }
    if (!omit_outer)
      for (const char *p = opening; *p != '\0'; p++)
        STORE(*p);
    escapes = true;
    break;
  }
  default:
    abort();
  }
  if (closing != nullptr)
    closing_len = strlen(closing);

  for (size_t i = 0;
       arg_size == QUOTE_UNKNOWN_SIZE ? arg[i] != '\0' : i < arg_size; i++) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    bool right_quote_here = false;

    if (escapes && closing_len != 0) {
      // With the size unknown strncmp stops at the argument's NUL, which a
      // closing text never contains, so it never reads past the argument.
      bool here = arg_size == QUOTE_UNKNOWN_SIZE
                      ? strncmp(arg + i, closing, closing_len) == 0
                      : i + closing_len <= arg_size &&
                            memcmp(arg + i, closing, closing_len) == 0;
      if (here) {
        if (omit_outer)
          goto restart;
        right_quote_here = true;
      }
    }

    switch (c) {
    case '\0':
      if (escapes) {
        if (omit_outer)
          goto restart;
        STORE('\\');
        // A digit after the escape would otherwise extend it.
        if (i + 1 < arg_size && arg[i + 1] >= '0' && arg[i + 1] <= '9') {
          STORE('0');
          STORE('0');
        }
        c = '0';
      } else if (flags & QUOTE_DROP_NUL) {
        continue;
      }
      break;

    case '?':
      if (style == shell_always_style) {
        if (omit_outer)
          goto restart;
      } else if (style == c_style && (flags & QUOTE_SPLIT_TRIGRAPHS) &&
                 i + 2 < arg_size && arg[i + 1] == '?' &&
                 strchr("!'()-/<=>", arg[i + 2]) != nullptr &&
                 arg[i + 2] != '\0') {
        if (omit_outer)
          goto restart;
        STORE('?');
        STORE('"');
        STORE('"');
        STORE('?');
        i += 2;
        c = static_cast<unsigned char>(arg[i]);
      }
      break;

    case '\a':
    case '\b':
    case '\f':
    case '\v':
      if (escapes) {
        c = c == '\a' ? 'a' : c == '\b' ? 'b' : c == '\f' ? 'f' : 'v';
        goto escape_and_store;
      }
      break;

    case '\n':
    case '\r':
    case '\t':
    case '\\':
      if (style == shell_always_style && omit_outer)
        goto restart;
      if (c == '\\' && escapes && omit_outer && closing_len != 0)
        goto store_unchanged;
      if (escapes) {
        c = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\';
        goto escape_and_store;
      }
      break;

    case '{':
    case '}':
      if (!(arg_size == QUOTE_UNKNOWN_SIZE ? i == 0 && arg[1] == '\0'
                                           : arg_size == 1))
        break;
      goto shell_special;

    case '#':
    case '~':
      if (i != 0)
        break;
      goto shell_special;

    case ' ':
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case '^':
    case '`':
    case '|':
    shell_special:
      if (style == shell_always_style && omit_outer)
        goto restart;
      break;

    case '\'':
      if (style == shell_always_style) {
        if (omit_outer)
          goto restart;
        STORE('\'');
        STORE('\\');
        STORE('\'');
      }
      break;

    case '%':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case ':':
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'G':
    case 'H':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'M':
    case 'N':
    case 'O':
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
    case 'T':
    case 'U':
    case 'V':
    case 'W':
    case 'X':
    case 'Y':
    case 'Z':
    case ']':
    case '_':
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'h':
    case 'i':
    case 'j':
    case 'k':
    case 'l':
    case 'm':
    case 'n':
    case 'o':
    case 'p':
    case 'q':
    case 'r':
    case 's':
    case 't':
    case 'u':
    case 'v':
    case 'w':
    case 'x':
    case 'y':
    case 'z':
      break;

    default: {
      size_t m;
      bool printable;
      if (unibyte_locale) {
        m = 1;
        printable = isprint(c) != 0;
      } else {
        if (arg_size == QUOTE_UNKNOWN_SIZE)
          arg_size = strlen(arg);
        mbstate_t state;
        memset(&state, 0, sizeof state);
        m = 0;
        printable = true;
        do {
          wchar_t w;
          size_t k = mbrtowc(&w, arg + i + m, arg_size - i - m, &state);
          if (k == 0)
            break;
          if (k == static_cast<size_t>(-1)) {
            printable = false;
            break;
          }
          if (k == static_cast<size_t>(-2)) {
            printable = false;
            while (i + m < arg_size && arg[i + m] != '\0')
              m++;
            break;
          }
          if (omit_outer && style == shell_always_style)
            for (size_t j = 1; j < k; j++)
              if (shell_special_trail_byte(
                      static_cast<unsigned char>(arg[i + m + j])))
                goto restart;
          if (!iswprint(static_cast<wint_t>(w)))
            printable = false;
          m += k;
        } while (!mbsinit(&state));
        // An invalid first byte still stands for itself: it is the
        // sequence, so that it is shown (escaped) rather than lost.
        if (m == 0)
          m = 1;
      }

      if (m >= 2 || (escapes && !printable)) {
        for (size_t j = 0; j < m; j++) {
          unsigned char b = static_cast<unsigned char>(arg[i + j]);
          if (escapes && !printable) {
            if (omit_outer)
              goto restart;
            STORE('\\');
            STORE(static_cast<char>('0' + (b >> 6)));
            STORE(static_cast<char>('0' + ((b >> 3) & 7)));
            STORE(static_cast<char>('0' + (b & 7)));
          } else {
            if (j == 0 && right_quote_here)
              STORE('\\');
            STORE(static_cast<char>(b));
          }
        }
        i += m - 1;
        continue;
      }
      break;
    }
    }

    // The tail: bytes the caller asked for, and the closing text itself,
    // get a backslash; everything else is copied.
    if (!(((escapes || omit_outer) && in_byte_set(quote_these_too, c)) ||
          right_quote_here))
      goto store_unchanged;

  escape_and_store:
    if (omit_outer)
      goto restart;
    STORE('\\');

  store_unchanged:
    STORE(static_cast<char>(c));
  }

  // An empty argument still has to be one word for a shell.
  if (len == 0 && style == shell_always_style && omit_outer)
    goto restart;

  if (closing != nullptr && !omit_outer)
    for (const char *p = closing; *p != '\0'; p++)
      STORE(*p);

  if (len < buffer_size)
    buffer[len] = '\0';
  return len;

#undef STORE

restart:
  // Something needs the outer texts after all: start over with them.  The
  // texts protect the extra bytes too, so the caller's set is dropped.
  return quote_into_buffer(buffer, buffer_size, arg, arg_size, style,
                           flags & ~QUOTE_OMIT_OUTER, nullptr, left_quote,
                           right_quote);
}

QuotingOptions options_for_style(QuotingStyle style) {
  if (style == custom_style)
    abort(); // custom texts cannot be given through a style alone
  QuotingOptions options = {};
  options.style = style;
  return options;
}

char *quote_into_slot(int n, const char *arg, size_t arg_size,
                      const QuotingOptions *options) {
  int saved_errno = errno;
  if (n < 0)
    abort();

  size_t index = static_cast<size_t>(n);
  if (index >= quote_slot_count) {
    size_t count = index + 1;
    if (count > SIZE_MAX / sizeof(QuoteSlot))
      report_memory_exhausted();
    bool first_growth = quote_slots == initial_slots;
    // The initial array is static, so the first growth starts a new one and
    // carries slot 0 (and with it the static buffer) over.
    QuoteSlot *slots = static_cast<QuoteSlot *>(checked_realloc(
        first_growth ? nullptr : quote_slots, count * sizeof(QuoteSlot)));
    if (first_growth)
      slots[0] = initial_slots[0];
    memset(slots + quote_slot_count, 0,
           (count - quote_slot_count) * sizeof(QuoteSlot));
    quote_slots = slots;
    quote_slot_count = count;
  }

  QuoteSlot *slot = &quote_slots[index];
  int flags = options->flags | QUOTE_DROP_NUL;
  size_t q = quote_into_buffer(slot->buffer, slot->size, arg, arg_size,
                               options->style, flags, options->quote_these_too,
                               options->left_quote, options->right_quote);
  if (q >= slot->size) {
    // The first pass measured the whole text; the second fills a buffer of
    // exactly that size.
    slot->size = q + 1;
    if (slot->buffer != slot0_buffer)
      free(slot->buffer);
    slot->buffer = static_cast<char *>(checked_alloc(slot->size));
    (void)quote_into_buffer(slot->buffer, slot->size, arg, arg_size,
                            options->style, flags, options->quote_these_too,
                            options->left_quote, options->right_quote);
  }

  errno = saved_errno;
  return slot->buffer;
}

const char *quote_name_style_n(int n, QuotingStyle style, const char *arg) {
  QuotingOptions options = options_for_style(style);
  return quote_into_slot(n, arg, QUOTE_UNKNOWN_SIZE, &options);
}

const char *quote_name_n(int n, const char *arg) {
  return quote_name_style_n(n, locale_style, arg);
}

const char *quote_name(const char *arg) {
  return quote_name_n(0, arg);
}

const char *quote_for_colon(const char *arg) {
  QuotingOptions options = default_quoting_options;
  options.quote_these_too[':' / 32] |= 1u << (':' % 32);
  return quote_into_slot(0, arg, QUOTE_UNKNOWN_SIZE, &options);
}
