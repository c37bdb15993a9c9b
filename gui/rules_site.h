/*
** The site screens' rules (being built).
*/
#ifndef LUMANET_GUI_RULES_SITE_H
#define LUMANET_GUI_RULES_SITE_H

#endif
