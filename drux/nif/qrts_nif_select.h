// The check-I/O side of qnif_select that the NIF layer provides.
#pragma once

// Start-up: gives check-I/O the NIF layer's services (message delivery,
// stop callbacks, resource references).
void qrts_nif_select_init(void);
