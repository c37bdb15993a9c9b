/* Screens: view_names view_market (being built). */
#include "gui/views.h"

void view_names(dk_rect r) { (void)r; }
void view_market(dk_rect r) { (void)r; }
