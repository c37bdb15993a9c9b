/*
** The wallet screens' rules (being built).
*/
#ifndef LUMANET_GUI_RULES_WALLET_H
#define LUMANET_GUI_RULES_WALLET_H

#endif
