/*
** Reading whole files, and the one reader of block, transaction and header
** files that every tool shares: a file holds either the raw bytes or their
** hex text.
*/
#ifndef LUMANET_CORE_FILEIO_H
#define LUMANET_CORE_FILEIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* Whole file plus a NUL byte, malloc'd; NULL when unreadable or over 256 MiB. */
uint8_t *read_file(const char *path, size_t *len);

/*
** The bytes a file stands for. It is hex text when it holds at least one
** hex digit, nothing but hex digits and white space (spaces, tabs, CR, LF),
** and an even number of digits: white space anywhere, CRLF line ends and a
** trailing newline are ignored. Anything else is taken as raw bytes.
** 1, or 0 when the file cannot be read.
*/
int idx_read_bytes_file(const char *path, std::vector<uint8_t> *out);

#endif
