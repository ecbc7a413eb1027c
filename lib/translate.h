// translate: the shorthand for looking a message up in the catalogue.
#pragma once

#include <libintl.h>

// The translation of TEXT in the current text domain (LC_MESSAGES).
#define _(text) gettext(text)
// Marks TEXT for the catalogue where it must stay untranslated until used.
#define N_(text) text
