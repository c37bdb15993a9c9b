/* Screens: view_dns view_ssl (being built). */
#include "gui/views.h"

void view_dns(dk_rect r) { (void)r; }
void view_ssl(dk_rect r) { (void)r; }
