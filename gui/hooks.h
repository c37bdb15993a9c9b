/*
** The program's test hooks: environment variables read while it runs that
** check one engine from inside the real program and print what they found
** to the log (standard error), most of them ending the program.
*/
#ifndef LUMANET_GUI_HOOKS_H
#define LUMANET_GUI_HOOKS_H

/* Runs the hooks due in the frames after prev up to frame (outside demo
** mode). */
void hooks_frame(int prev, int frame);
/* Prints the five tray status lines as "TRAYROW %s". */
void hooks_tray_dump(void);
/* The five status lines the tray shows, from the view model. */
void status_lines(char out[5][64]);

#endif
