/* Screens: view_discover view_peers (being built). */
#include "gui/views.h"

void view_discover(dk_rect r) { (void)r; }
void view_peers(dk_rect r) { (void)r; }
