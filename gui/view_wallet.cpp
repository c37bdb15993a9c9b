/* Screens: view_receive view_send view_settings (being built). */
#include "gui/views.h"

void view_receive(dk_rect r) { (void)r; }
void view_send(dk_rect r) { (void)r; }
void view_settings(dk_rect r) { (void)r; }
