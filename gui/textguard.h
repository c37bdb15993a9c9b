/*
** Outside text made safe (see textguard.cpp).
*/
#ifndef LUMANET_GUI_TEXTGUARD_H
#define LUMANET_GUI_TEXTGUARD_H

#include <cstddef>
#include <cstdint>

/* Decodes one UTF-8 character at s (n bytes available): the code point, or
** U+FFFD for an invalid sequence; *len gets the bytes taken (at least 1). */
uint32_t text_utf8_next(const char *s, int n, int *len);
/* Invalid UTF-8, control characters (C0, DEL, C1), bidirectional overrides,
** isolates and marks, line and paragraph separators and stray format
** characters each become U+FFFD; the result is cut at a character boundary
** to fit size (NUL included). Returns out. */
char *text_clean(char *out, size_t size, const char *in);
/* The paste rule: the first line of in, without white space or control
** characters, at most max bytes, cut at a character boundary. Returns the
** bytes written. */
size_t text_clean_paste(char *out, size_t size, const char *in, size_t max);
/* "https://NAME.luma/" for a valid name (lower-case letters, digits and
** inner hyphens, as the chain accepts); 0 and nothing written otherwise. */
int text_site_url(const char *name, char *out, size_t size);

#endif
