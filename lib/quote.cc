#include "quote.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <array>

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

// How a byte of the argument is treated before the tail's common checks.
enum ByteClass : unsigned char {
  BYTE_OTHER,      // decided by the locale: printable, or part of a sequence
  BYTE_ORDINARY,   // letters, digits and %+,-./:]_ go to the tail
  BYTE_NUL,        // escaped as \0, or dropped
  BYTE_QUESTION,   // shell-special; may start a C trigraph
  BYTE_CONTROL,    // \a \b \f \v: a letter escape where escapes are used
  BYTE_SEPARATOR,  // \n \r \t and the backslash: shell-special letter escapes
  BYTE_BRACE,      // { }: shell-special when they are the whole argument
  BYTE_LEADING,    // # ~: shell-special at the start
  BYTE_SHELL,      // blank and !"$&()*;<=>[^`|: shell-special
  BYTE_APOSTROPHE, // closes and reopens a shell-quoted word
};

struct ByteInfo {
  ByteClass byte_class;
  char escape_letter; // BYTE_CONTROL, BYTE_SEPARATOR: the letter after '\'
};

static constexpr std::array<ByteInfo, 256> make_byte_table() {
  std::array<ByteInfo, 256> table{};
  auto set = [&table](const char *bytes, ByteClass byte_class) {
    for (const char *p = bytes; *p != '\0'; p++)
      table[static_cast<unsigned char>(*p)].byte_class = byte_class;
  };
  set("%+,-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ]_"
      "abcdefghijklmnopqrstuvwxyz",
      BYTE_ORDINARY);
  set("?", BYTE_QUESTION);
  set("{}", BYTE_BRACE);
  set("#~", BYTE_LEADING);
  set(" !\"$&()*;<=>[^`|", BYTE_SHELL);
  set("'", BYTE_APOSTROPHE);
  table[0].byte_class = BYTE_NUL;
  const char escaped[] = "\a\b\f\v\n\r\t\\", letters[] = "abfvnrt\\";
  for (int i = 0; escaped[i] != '\0'; i++)
    table[static_cast<unsigned char>(escaped[i])] = {
        i < 4 ? BYTE_CONTROL : BYTE_SEPARATOR, letters[i]};
  return table;
}

static constexpr std::array<ByteInfo, 256> byte_table = make_byte_table();

// What a style does, once the marks of the locale styles are looked up.
struct StyleSetup {
  QuotingStyle style;  // the style the scan follows (shell_style and
                       // c_maybe_style follow their quoted forms)
  const char *opening; // written first unless outer texts are omitted
  const char *closing; // written last, likewise; may be null
  bool escapes;        // backslash escapes are used
  bool omit_outer;     // the outer texts are left out while nothing needs them
};

static StyleSetup set_up_style(QuotingStyle style, int flags,
                               const char *left_quote,
                               const char *right_quote) {
  bool omit = (flags & QUOTE_OMIT_OUTER) != 0;
  switch (style) {
  case literal_style:
    return {literal_style, nullptr, nullptr, false, false};
  case shell_style:
    return {shell_always_style, nullptr, "'", false, true};
  case shell_always_style:
    return {shell_always_style, "'", "'", false, omit};
  case c_style:
    return {c_style, "\"", "\"", true, omit};
  case c_maybe_style:
    return {c_style, nullptr, "\"", true, true};
  case escape_style:
    return {escape_style, nullptr, nullptr, true, false};
  case locale_style:
  case clocale_style:
    // TRANSLATORS: the mark that opens a quoted name in a message.  Use
    // the typographic opening quotation mark of your language if it has
    // one, or "\"" when only plain characters are available.
    return {style, locale_mark(N_("`"), style),
            // TRANSLATORS: the mark that closes a quoted name in a message;
            // it must pair with the opening mark above.
            locale_mark(N_("'"), style), true, omit};
  case custom_style:
    if (left_quote == nullptr || right_quote == nullptr)
      abort(); // the caller must supply both texts
    return {custom_style, left_quote, right_quote, true, omit};
  }
  abort();
}

// One pass of the quoting engine over the argument.
struct QuoteScan {
  char *buffer;
  size_t buffer_size;
  size_t len; // bytes of the quoted form so far, stored or not
  const char *arg;
  size_t arg_size; // QUOTE_UNKNOWN_SIZE until a multibyte sequence measures
  int flags;
  const unsigned int *quote_these_too;
  StyleSetup setup;
  size_t closing_len;
  bool unibyte_locale;
};

static void store(QuoteScan *q, char b) {
  if (q->len < q->buffer_size)
    q->buffer[q->len] = b;
  q->len++;
}

static void store_text(QuoteScan *q, const char *text) {
  for (const char *p = text; *p != '\0'; p++)
    store(q, *p);
}

static bool at_end(const QuoteScan *q, size_t i) {
  return q->arg_size == QUOTE_UNKNOWN_SIZE ? q->arg[i] == '\0'
                                           : i >= q->arg_size;
}

// Whether the closing text starts at I.  With the size unknown strncmp
// stops at the argument's NUL, which a closing text never contains, so it
// never reads past the argument.
static bool closing_at(const QuoteScan *q, size_t i) {
  const char *closing = q->setup.closing;
  if (q->arg_size == QUOTE_UNKNOWN_SIZE)
    return strncmp(q->arg + i, closing, q->closing_len) == 0;
  return i + q->closing_len <= q->arg_size &&
         memcmp(q->arg + i, closing, q->closing_len) == 0;
}

// Whether the shell quoting left out so far is needed after all.
static bool shell_needs_quotes(const QuoteScan *q) {
  return q->setup.style == shell_always_style && q->setup.omit_outer;
}

// Bytes of a multibyte character that a shell would still interpret even
// inside a sequence that looks printable.
static bool shell_special_trail_byte(unsigned char b) {
  return b == '[' || b == '\\' || b == '^' || b == '`' || b == '|';
}

// What is done with a byte once its class has been dealt with.
enum ByteAction {
  BYTE_DONE,       // stored or dropped already
  BYTE_TAIL,       // escaped if the caller's set or the closing text asks
  BYTE_ESCAPE,     // stored after a backslash
  BYTE_UNCHANGED,  // stored as it is
  BYTE_NEEDS_OUTER // the outer texts are needed: start over with them
};

// The length *M of the character at I and whether it is printable; false
// when a shell needs its quotes for it.
static bool measure_character(QuoteScan *q, size_t i, size_t *m,
                              bool *printable) {
  unsigned char c = static_cast<unsigned char>(q->arg[i]);
  if (q->unibyte_locale) {
    *m = 1;
    *printable = isprint(c) != 0;
    return true;
  }
  if (q->arg_size == QUOTE_UNKNOWN_SIZE)
    q->arg_size = strlen(q->arg);
  mbstate_t state;
  memset(&state, 0, sizeof state);
  *m = 0;
  *printable = true;
  do {
    wchar_t w;
    size_t k = mbrtowc(&w, q->arg + i + *m, q->arg_size - i - *m, &state);
    if (k == 0)
      break;
    if (k == static_cast<size_t>(-1)) {
      *printable = false;
      break;
    }
    if (k == static_cast<size_t>(-2)) {
      *printable = false;
      while (i + *m < q->arg_size && q->arg[i + *m] != '\0')
        ++*m;
      break;
    }
    if (shell_needs_quotes(q))
      for (size_t j = 1; j < k; j++)
        if (shell_special_trail_byte(
                static_cast<unsigned char>(q->arg[i + *m + j])))
          return false;
    if (!iswprint(static_cast<wint_t>(w)))
      *printable = false;
    *m += k;
  } while (!mbsinit(&state));
  // An invalid first byte still stands for itself: it is the sequence, so
  // that it is shown (escaped) rather than lost.
  if (*m == 0)
    *m = 1;
  return true;
}

// A byte the locale decides on, at *I: a multibyte sequence or a byte that
// is not printable is written here, the rest goes to the tail.
static ByteAction quote_other_byte(QuoteScan *q, size_t *i,
                                   bool right_quote_here) {
  size_t m;
  bool printable;
  if (!measure_character(q, *i, &m, &printable))
    return BYTE_NEEDS_OUTER;
  bool octal = q->setup.escapes && !printable;
  if (m < 2 && !octal)
    return BYTE_TAIL;
  for (size_t j = 0; j < m; j++) {
    unsigned char b = static_cast<unsigned char>(q->arg[*i + j]);
    if (octal) {
      if (q->setup.omit_outer)
        return BYTE_NEEDS_OUTER;
      store(q, '\\');
      store(q, static_cast<char>('0' + (b >> 6)));
      store(q, static_cast<char>('0' + ((b >> 3) & 7)));
      store(q, static_cast<char>('0' + (b & 7)));
    } else {
      if (j == 0 && right_quote_here)
        store(q, '\\');
      store(q, static_cast<char>(b));
    }
  }
  *i += m - 1;
  return BYTE_DONE;
}

// Deals with the byte at *I by its class; *C is the byte the tail then
// stores, which an escape may have replaced by its letter.
// Long for a reason: a table-like switch, one short case per byte class.
static ByteAction quote_by_class(QuoteScan *q, size_t *i, unsigned char *c,
                                 bool right_quote_here) {
  const StyleSetup &setup = q->setup;
  const ByteInfo &info = byte_table[*c];
  switch (info.byte_class) {
  case BYTE_ORDINARY:
    return BYTE_TAIL;
  case BYTE_NUL:
    if (!setup.escapes)
      return (q->flags & QUOTE_DROP_NUL) ? BYTE_DONE : BYTE_TAIL;
    if (setup.omit_outer)
      return BYTE_NEEDS_OUTER;
    store(q, '\\');
    // A digit after the escape would otherwise extend it.
    if (*i + 1 < q->arg_size && q->arg[*i + 1] >= '0' &&
        q->arg[*i + 1] <= '9') {
      store(q, '0');
      store(q, '0');
    }
    *c = '0';
    return BYTE_TAIL;
  case BYTE_QUESTION:
    if (setup.style == shell_always_style)
      return setup.omit_outer ? BYTE_NEEDS_OUTER : BYTE_TAIL;
    if (setup.style == c_style && (q->flags & QUOTE_SPLIT_TRIGRAPHS) &&
        *i + 2 < q->arg_size && q->arg[*i + 1] == '?' &&
        strchr("!'()-/<=>", q->arg[*i + 2]) != nullptr &&
        q->arg[*i + 2] != '\0') {
      if (setup.omit_outer)
        return BYTE_NEEDS_OUTER;
      store_text(q, "?\"\"?");
      *i += 2;
      *c = static_cast<unsigned char>(q->arg[*i]);
    }
    return BYTE_TAIL;
  case BYTE_CONTROL:
    if (!setup.escapes)
      return BYTE_TAIL;
    *c = static_cast<unsigned char>(info.escape_letter);
    return BYTE_ESCAPE;
  case BYTE_SEPARATOR:
    if (shell_needs_quotes(q))
      return BYTE_NEEDS_OUTER;
    // Without outer texts a closing text's backslash needs no escape.
    if (*c == '\\' && setup.escapes && setup.omit_outer && q->closing_len != 0)
      return BYTE_UNCHANGED;
    if (!setup.escapes)
      return BYTE_TAIL;
    *c = static_cast<unsigned char>(info.escape_letter);
    return BYTE_ESCAPE;
  case BYTE_BRACE: {
    bool alone = q->arg_size == QUOTE_UNKNOWN_SIZE
                     ? *i == 0 && q->arg[1] == '\0'
                     : q->arg_size == 1;
    return alone && shell_needs_quotes(q) ? BYTE_NEEDS_OUTER : BYTE_TAIL;
  }
  case BYTE_LEADING:
    return *i == 0 && shell_needs_quotes(q) ? BYTE_NEEDS_OUTER : BYTE_TAIL;
  case BYTE_SHELL:
    return shell_needs_quotes(q) ? BYTE_NEEDS_OUTER : BYTE_TAIL;
  case BYTE_APOSTROPHE:
    if (setup.style == shell_always_style) {
      if (setup.omit_outer)
        return BYTE_NEEDS_OUTER;
      store_text(q, "'\\'"); // the apostrophe itself follows
    }
    return BYTE_TAIL;
  case BYTE_OTHER:
    return quote_other_byte(q, i, right_quote_here);
  }
  abort();
}

// One pass over the argument; false when the outer texts turn out to be
// needed, which the caller then asks for.
static bool scan_argument(QuoteScan *q) {
  const StyleSetup &setup = q->setup;
  if (setup.opening != nullptr && !setup.omit_outer)
    store_text(q, setup.opening);
  for (size_t i = 0; !at_end(q, i); i++) {
    unsigned char c = static_cast<unsigned char>(q->arg[i]);
    bool right_quote_here = false;
    if (setup.escapes && q->closing_len != 0 && closing_at(q, i)) {
      if (setup.omit_outer)
        return false;
      right_quote_here = true;
    }
    switch (quote_by_class(q, &i, &c, right_quote_here)) {
    case BYTE_DONE:
      continue;
    case BYTE_NEEDS_OUTER:
      return false;
    case BYTE_TAIL:
      // The bytes the caller asked for, and the closing text itself, get a
      // backslash; everything else is copied.
      if (!(((setup.escapes || setup.omit_outer) &&
             in_byte_set(q->quote_these_too, c)) ||
            right_quote_here)) {
        store(q, static_cast<char>(c));
        continue;
      }
      [[fallthrough]];
    case BYTE_ESCAPE:
      if (setup.omit_outer)
        return false;
      store(q, '\\');
      [[fallthrough]];
    case BYTE_UNCHANGED:
      store(q, static_cast<char>(c));
    }
  }
  // An empty argument still has to be one word for a shell.
  if (q->len == 0 && shell_needs_quotes(q))
    return false;
  if (setup.closing != nullptr && !setup.omit_outer)
    store_text(q, setup.closing);
  return true;
}

size_t quote_into_buffer(char *buffer, size_t buffer_size, const char *arg,
                         size_t arg_size, QuotingStyle style, int flags,
                         const unsigned int *quote_these_too,
                         const char *left_quote, const char *right_quote) {
  bool unibyte_locale = __ctype_get_mb_cur_max() == 1;
  for (;;) {
    QuoteScan q = {buffer,
                   buffer_size,
                   0,
                   arg,
                   arg_size,
                   flags,
                   quote_these_too,
                   set_up_style(style, flags, left_quote, right_quote),
                   0,
                   unibyte_locale};
    if (q.setup.closing != nullptr)
      q.closing_len = strlen(q.setup.closing);
    if (scan_argument(&q)) {
      if (q.len < buffer_size)
        buffer[q.len] = '\0';
      return q.len;
    }
    // Something needs the outer texts after all: start over with them,
    // in the style the pass followed.  The texts protect the extra bytes
    // too, so the caller's set is dropped.
    style = q.setup.style;
    arg_size = q.arg_size;
    flags &= ~QUOTE_OMIT_OUTER;
    quote_these_too = nullptr;
  }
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
