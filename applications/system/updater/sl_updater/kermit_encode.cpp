// The data field's encoding, in a file of its own: the board charges it at
// the sender's call (its routing renames calls between objects).
#include "kermit.h"

size_t kermit_encode_data(const uint8_t* in, size_t size, uint8_t* out) {
    size_t n = 0;
    for (size_t i = 0; i < size; i++) {
        const uint8_t b = in[i];
        if ((b & 0x60U) == 0 || b == 127) {
            out[n++] = KERMIT_QCTL;
            out[n++] = kermit_ctl(b);
        } else if (b == KERMIT_QCTL) {
            out[n++] = KERMIT_QCTL;
            out[n++] = KERMIT_QCTL;
        } else {
            out[n++] = b;
        }
    }
    return n;
}
