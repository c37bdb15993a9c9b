/*
** The receive screen's QR code: a small, self-contained QR Code Model 2
** encoder that covers what a wallet address needs and nothing more. Byte
** mode, error-correction level L, versions 1 to 4 (one Reed-Solomon block,
** so no interleaving). It returns the finished module matrix; the quiet
** zone, scale and colours belong to whoever draws it. No heap, no state:
** any thread.
*/
#ifndef LUMANET_GUI_QR_H
#define LUMANET_GUI_QR_H

#include <cstdint>

enum {
  QR_MAX_TEXT = 78,      /* bytes of text that fit version 4 at level L */
  QR_MAX_SIDE = 33,      /* modules on a side at version 4 */
  QR_MAX_MODULES = 1089, /* QR_MAX_SIDE * QR_MAX_SIDE */
};

/* Encodes the NUL-terminated byte string text in the smallest version that
** holds it, with the lowest-scoring mask (ties to the lower number). On
** success writes *size * *size bytes into modules, row-major from the
** top-left, 1 dark and 0 light, format information in place and no quiet
** zone; stores the side length (21, 25, 29 or 33) and returns 1. modules
** must hold QR_MAX_MODULES bytes. Returns 0 and writes nothing when the
** text is empty, longer than QR_MAX_TEXT bytes, or any pointer is null. */
int qr_encode(const char *text, uint8_t *modules, int *size);

#endif
