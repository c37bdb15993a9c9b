/*
** The shell's pieces shared between its files: the window's creation and
** scale, what LUMANET_OPEN opens, the first dialog, and the database lock.
*/
#ifndef LUMANET_GUI_SHELL_PARTS_H
#define LUMANET_GUI_SHELL_PARTS_H

struct SDL_Window;
struct SDL_Renderer;

/* The display scale: LUMANET_SCALE, else the X resource Xft.dpi / 96,
** else 1. */
float shell_display_scale(void);
/* The window (titled "Lumanet", never smaller than the interface's
** minimum at this scale, fitted to the display) and its renderer. */
int shell_window_open(float display, int hidden, SDL_Window **win, SDL_Renderer **ren);
/* Applies a LUMANET_OPEN token list (NULL: nothing). */
void shell_apply_open(const char *tokens);
/* The first dialog of a start outside demo mode. */
void shell_first_dialog(void);
/* Demo mode's timed fixture changes (LUMANET_OPEN "reorder"), once a frame. */
void shell_demo_frame(int frame);
/* Takes the database's lock; 1 when held. */
int db_lock_try(void);
/* Why the lock could not even be tried ("" when it is simply held). */
const char *app_lock_reason(void);
void engines_boot(void);
/* Joins the interface's workers (a web-access install in hand). */
void ui_stop(void);

#endif
