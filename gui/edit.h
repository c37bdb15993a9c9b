/*
** The single-line text field: a UTF-8 buffer of the caller's, edited in
** place with the mouse, the keyboard, the clipboard and input methods. One
** field at a time has the keyboard, known by its buffer; a click in a field
** gives it the keyboard, a click anywhere else takes it away.
**
** Keys: left/right (ctrl: by word), home/end, with shift to select;
** backspace/delete; ctrl+a all; ctrl+c/x/v the clipboard (a paste takes its
** first line without control characters); ctrl+z undo, ctrl+shift+z or
** ctrl+y redo; Enter. A double click selects the word under the mouse, a
** triple click the whole text.
**
** Window's thread only.
*/
#ifndef LUMANET_GUI_EDIT_H
#define LUMANET_GUI_EDIT_H

#include "gui/kit.h"

/* Draws the field in r and applies this frame's input to buf: cap bytes,
** the NUL included; the text never grows past cap - 1 bytes and an insert
** keeps only the whole characters that fit. *len follows the text's length
** in bytes after every edit (len may be nullptr). The placeholder shows
** while the text is empty and the field does not have the keyboard.
** compact: no border or rounding and a small padding, for table cells.
** 1 when Enter was pressed in the field this frame (it keeps the keyboard).
** The caller may change buf between frames: the field reads it again. */
int ui_edit(dk_rect r, char *buf, int *len, int cap, const char *placeholder, int slot, int compact);
/* The height a field of the slot is drawn for: its line with padding 9
** above and below, 4 when compact. */
float ui_edit_h(int slot, int compact);
/* Gives the keyboard to the field of buf with the cursor at the end of its
** text; nullptr takes it from every field. */
void ui_edit_focus(char *buf);
/* 1 when the field of buf has the keyboard. */
int ui_edit_focused(const char *buf);
/* Once a frame, after every field is drawn: a field not drawn this frame
** loses the keyboard, and with no field having it the input method stops. */
void ui_edit_frame_end(void);

#endif
