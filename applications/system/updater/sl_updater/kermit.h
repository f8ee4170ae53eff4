// Minimal Kermit sender: one file, stop-and-wait, block check type 1,
// control-character prefixing, extended-length data packets.
//
// It does no I/O of its own: the file is read through `src_file_read`, bytes
// go out through `comms_send`, and the caller feeds every byte received from
// the peer to `kermit_feed_serial_data`. Each ACK makes it send the next
// packet; timing and retries on silence belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    KermitPacketTypeInit = 'S',
    KermitPacketTypeFile = 'F',
    KermitPacketTypeData = 'D',
    KermitPacketTypeEof = 'Z',
    KermitPacketTypeBreak = 'B',
    KermitPacketTypeAck = 'Y',
    KermitPacketTypeNak = 'N',
} KermitPacketType;

typedef enum {
    KermitFileTransferStateIdle = 0,
    KermitFileTransferStateSyncParams = 1,
    KermitFileTransferStateSendFileName =
        2,  // never entered: the header goes out on the Send-Init ACK
    KermitFileTransferStateSendFileData = 3,
    KermitFileTransferStateSendFileEof = 4,
    KermitFileTransferStateSendBreak = 5,
    KermitFileTransferStateDone = 6,
} KermitFileTransferState;

typedef enum {
    KermitPacketStateError = 0,
    KermitPacketStateWaitMark = 1,
    KermitPacketStateWaitLen = 2,
    KermitPacketStateWaitSeq = 3,
    KermitPacketStateWaitType = 4,
    KermitPacketStateWaitContents = 5,
    KermitPacketStateWaitChecksum = 6,
    KermitPacketStateWaitEnd = 7,
} KermitPacketState;

typedef struct {
    // Returns the bytes read, 0 at the end of the file, negative on error.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t size);
    // Returns the bytes sent.
    size_t (*comms_send)(void* context, const uint8_t* data, size_t size);
} KermitIo;

// Send-Init data as sent and as received (13 bytes, all printable encodings).
typedef struct {
    uint8_t maxl;
    uint8_t timo;
    uint8_t npad;
    uint8_t padc;
    uint8_t eol;
    uint8_t qctl;
    uint8_t ebq;
    uint8_t bct;
    uint8_t rpt;
    uint8_t capas;
    uint8_t wslots;
    uint8_t maxlx1;
    uint8_t maxlx2;
} KermitInitPacket;
static_assert(sizeof(KermitInitPacket) == 13, "Send-Init data is 13 bytes on the wire");

// Name under which the file is announced.
#define KERMIT_FILE_NAME "FIRMWA.RPS"
// Longest normal packet (LEN value) and longest extended data field we offer.
#define KERMIT_MAX_PACKET_LENGTH 94U
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024U
// A NAK storm for one packet ends the transfer after this many NAKs in a row.
#define KERMIT_MAX_NAKS_IN_A_ROW 10U

typedef struct Kermit Kermit;

Kermit* kermit_alloc(const KermitIo* io, void* context);
void kermit_free(Kermit* kermit);
// Sequence 0, default maximums, held packets freed, parser and transfer idle.
void kermit_reset_state(Kermit* kermit);
// Sends the Send-Init. Must be called in the Idle state.
bool kermit_start(Kermit* kermit, uint8_t timeout_seconds);
// Feeds received bytes (length > 0). False: the transfer is lost; later bytes
// are not examined until a reset.
bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length);
// True until the transfer is done.
bool kermit_is_active(const Kermit* kermit);

KermitFileTransferState kermit_get_transfer_state(const Kermit* kermit);
// The maximums in force (after the peer's Send-Init ACK, the negotiated ones).
uint32_t kermit_get_max_packet_length(const Kermit* kermit);
uint32_t kermit_get_max_ext_packet_length(const Kermit* kermit);

// The control prefix (QCTL) this sender offers and uses.
inline constexpr uint8_t KERMIT_QCTL = '#';

// Encoding helpers, exposed for the receiver model and tests.
constexpr uint8_t kermit_tochar(uint32_t x) { return static_cast<uint8_t>(x + 32U); }
constexpr uint8_t kermit_unchar(uint8_t c) { return static_cast<uint8_t>(c - 32U); }
constexpr uint8_t kermit_ctl(uint8_t x) { return static_cast<uint8_t>(x ^ 64U); }
// Block check type 1 over a running arithmetic sum.
constexpr uint8_t kermit_block_check(uint32_t sum) {
    return kermit_tochar((sum + ((sum & 0xC0U) >> 6)) & 0x3FU);
}
// Encodes `size` file bytes into `out` (room for 2 × size); returns the bytes written.
size_t kermit_encode_data(const uint8_t* in, size_t size, uint8_t* out);
