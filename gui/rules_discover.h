/*
** The discover screens' rules (being built).
*/
#ifndef LUMANET_GUI_RULES_DISCOVER_H
#define LUMANET_GUI_RULES_DISCOVER_H

#endif
