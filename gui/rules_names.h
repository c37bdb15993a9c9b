/*
** The names screens' rules (being built).
*/
#ifndef LUMANET_GUI_RULES_NAMES_H
#define LUMANET_GUI_RULES_NAMES_H

#endif
