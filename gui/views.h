/*
** The screens. Each draws into the screen area it is given, reads only the
** view model and the UI record, and acts by setting UI fields (a screen, a
** dialog and its inputs) or by calling the operation queue. The pure rules
** behind their texts and buttons are exposed for the tests.
*/
#ifndef LUMANET_GUI_VIEWS_H
#define LUMANET_GUI_VIEWS_H

#include <cstddef>
#include <cstdint>

#include "gui/kit.h"

void view_discover(dk_rect r);
void view_names(dk_rect r);
void view_market(dk_rect r);
void view_receive(dk_rect r);
void view_send(dk_rect r);
void view_dns(dk_rect r);
void view_ssl(dk_rect r);
void view_peers(dk_rect r);
void view_settings(dk_rect r);

/* Settings' workers (web access, the folder picker): joined, or released
** when a picker still waits for the user. At exit. */
void view_wallet_stop(void);
/* The SSL screen rescans the certificate files on its next frame (after a
** certificate is created or deleted). */
void ui_ssl_dirty(void);

/* The operation and wallet dialogs (every code but consent and database
** in use): draws UI.dialog's card; fresh on the frame it opened. 0 when the
** code has no dialog here. */
int dialogs_op_draw(float w, float h, int fresh);
/* The window lost the focus: a revealed recovery phrase hides again. */
void dialogs_focus_lost(void);

#endif
