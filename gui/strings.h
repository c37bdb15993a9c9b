/*
** The interface's string table: every text the desktop program shows,
** apart from formatted numbers and a few log and status lines, by index.
** Screens, dialogs, the status bar and the tray refer to texts by number so
** that one table holds the whole wording. Several entries are printf
** formats whose placeholders the caller fills; the currency sign is ¤.
*/
#ifndef LUMANET_GUI_STRINGS_H
#define LUMANET_GUI_STRINGS_H

#include <cstddef>
#include <cstdint>

enum { STR_COUNT = 522 };

/* The English texts, UTF-8, indexes 0..STR_COUNT-1. */
extern const char *const STR_EN[STR_COUNT];

/* The text at an index; "" for an index outside the table. */
const char *ui_str(int index);

/* Every distinct code point above U+007E that some string uses, ascending,
** into out (at most cap); returns how many there are (which may exceed
** cap). The font atlas bakes these so no text ever draws a missing glyph. */
int ui_str_codepoints(uint32_t *out, int cap);

#endif
