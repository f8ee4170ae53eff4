/*
 * Drives a one-file Kermit transfer from the bytes the peer sends back. Received bytes run through
 * a per-byte parser; a complete packet with a valid check is handed on, and an ACK triggers the
 * next send according to the transfer state. The packet in flight is held until its ACK so that a
 * NAK can repeat it. Both state machines live in the Kermit object, and after a failure it has to
 * be reset before it can start again.
 */
#include <toka/core/check.h>
#include <toka/core/log.h>

#include <cstdlib>
#include <cstring>

#include "kermit_i.h"

#define TAG "Kermit"

namespace {

constexpr uint8_t kPrefix = KERMIT_QCTL;
constexpr size_t kInitAckSize = sizeof(KermitInitPacket);
// Without the terminating zero: "FIRMWA.RPS" counts 10.
constexpr uint32_t kFileNameLength = sizeof(KERMIT_FILE_NAME) - 1;

}  // namespace

// The pointer is cleared as well, because the NAK handling and the next drop both test it.
static void kermit_drop_last_packet(Kermit* kermit) {
    if (kermit->last_packet) {
        free(kermit->last_packet);
        kermit->last_packet = nullptr;
    }
}

// Sends a new packet; a complete send keeps it for retransmission.
static bool kermit_send_packet(Kermit* kermit, KermitPacket* packet) {
    // Takes ownership of the packet either way: a short send frees it, a complete one stores it in
    // last_packet. Callers must not touch it afterwards.
    const size_t sent = kermit->io.comms_send(kermit->io_context, packet->bytes, packet->size);
    if (sent != packet->size) {
        TOKA_LOG_E(TAG, "Failed to send packet: %u of %u bytes", static_cast<unsigned>(sent),
                   static_cast<unsigned>(packet->size));
        free(packet);
        return false;
    }
    kermit_drop_last_packet(kermit);
    kermit->last_packet = packet;
    // The NAK limit applies to each packet separately, so a new one starts from zero.
    kermit->naks_in_a_row = 0;
    return true;
}

// The longest run of file bytes one data packet carries: half the data field,
// since encoding at most doubles them.
static uint32_t kermit_data_chunk(const Kermit* kermit) {
    // A peer limit of 1000 gives chunks of 500 unless the encoding cap is lower. A limit of 1
    // gives 0, which the Send-Init ACK check refuses.
    uint32_t field = kermit->max_ext_packet_length;
    if (field > kLongestEncodableData) field = kLongestEncodableData;
    return field / 2;
}

Kermit* kermit_alloc(const KermitIo* io, void* context) {
    toka_check(io && io->src_file_read && io->comms_send);
    Kermit* kermit = static_cast<Kermit*>(malloc(sizeof(Kermit)));
    kermit->io = *io;
    kermit->io_context = context;
    // Must be null before the reset below, which frees whatever this pointer holds.
    kermit->last_packet = nullptr;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(Kermit* kermit) {
    toka_check(kermit);
    kermit_drop_last_packet(kermit);
    free(kermit);
}

void kermit_reset_state(Kermit* kermit) {
    toka_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    kermit_drop_last_packet(kermit);
    memset(&kermit->rx, 0, sizeof(kermit->rx));
    // Zeroing alone would leave the parser in KermitPacketStateError, whose value is 0.
    kermit->rx.state = KermitPacketStateWaitMark;
    kermit->file_transfer_state = KermitFileTransferStateIdle;
    kermit->naks_in_a_row = 0;
}

bool kermit_start(Kermit* kermit, uint8_t timeout_seconds) {
    toka_check(kermit);
    toka_check(kermit->file_transfer_state == KermitFileTransferStateIdle);
    // Set before sending, so a failed send also leaves the Idle state; another start then needs
    // kermit_reset_state first, or the check above trips.
    kermit->file_transfer_state = KermitFileTransferStateSyncParams;
    // The extended length travels as two base-95 digits: 9024 = 94 × 95 + 94, so both digits are
    // 94 and go out as '~' (94 + 32 = 126). That is the largest value two such digits can hold.
    const KermitInitPacket init = {
        .maxl = kermit_tochar(KERMIT_MAX_PACKET_LENGTH),
        .timo = kermit_tochar(timeout_seconds),
        .npad = kermit_tochar(0),
        .padc = kermit_ctl(0),
        .eol = kermit_tochar(kEol),
        .qctl = kPrefix,
        .ebq = 'N',
        .bct = '1',
        .rpt = ' ',
        .capas = kermit_tochar(2),
        .wslots = kermit_tochar(0),
        .maxlx1 = kermit_tochar(KERMIT_MAX_EXT_PACKET_LENGTH / 95),
        .maxlx2 = kermit_tochar(KERMIT_MAX_EXT_PACKET_LENGTH % 95),
    };
    KermitPacket* packet = kermit_make_packet(
        kermit, KermitPacketTypeInit, reinterpret_cast<const uint8_t*>(&init), sizeof(init));
    return kermit_send_packet(kermit, packet);
}

// Takes the peer's maximums from its Send-Init ACK. Standard receivers send
// more than the 13 fields we use; the extra ones are ignored.
static bool kermit_parse_init_ack(Kermit* kermit, const uint8_t* data, size_t size) {
    // A short ACK leaves the limits as they were, so the caller can still send the file header.
    if (size < kInitAckSize) {
        TOKA_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(size));
        return false;
    }
    KermitInitPacket peer;
    memcpy(&peer, data, sizeof(peer));
    uint32_t maxl = kermit_unchar(peer.maxl);
    // Digits 10 and 50 stand for 10 × 95 + 50 = 1000 bytes.
    uint32_t maxlx = kermit_unchar(peer.maxlx1) * 95U + kermit_unchar(peer.maxlx2);
    // Bytes below the printable range wrap to large values; the peer can only
    // lower the limits we offered.
    if (maxl > KERMIT_MAX_PACKET_LENGTH) maxl = KERMIT_MAX_PACKET_LENGTH;
    if (maxlx > KERMIT_MAX_EXT_PACKET_LENGTH) maxlx = KERMIT_MAX_EXT_PACKET_LENGTH;
    // Stored before the checks below, because kermit_process_ack tests max_packet_length again
    // even when this function fails.
    kermit->max_packet_length = maxl;
    kermit->max_ext_packet_length = maxlx;
    TOKA_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", static_cast<long>(maxl),
               static_cast<long>(maxlx));
    // LEN counts sequence, type and check besides the data, so the 10-character name needs a limit
    // of at least 13.
    if (maxl < 3 + kFileNameLength) {
        TOKA_LOG_E(TAG, "Peer max len too small for the file header: %ld", static_cast<long>(maxl));
        return false;
    }
    if (kermit_data_chunk(kermit) == 0) {
        TOKA_LOG_E(TAG, "Peer max ext len leaves no room for data: %ld", static_cast<long>(maxlx));
        return false;
    }
    return true;
}

static bool kermit_send_data_or_eof(Kermit* kermit) {
    const uint32_t chunk = kermit_data_chunk(kermit);
    toka_check(chunk > 0);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(chunk));
    const int32_t read = kermit->io.src_file_read(kermit->io_context, buffer, chunk);
    if (read < 0) {
        // A failed read must not end the file early: the peer would take a
        // truncated image for a whole one.
        free(buffer);
        TOKA_LOG_E(TAG, "File read error: %ld", static_cast<long>(read));
        return false;
    }
    if (read == 0) {
        free(buffer);
        TOKA_LOG_I(TAG, "EOF packet");
        // The state names the packet whose ACK is awaited, so it moves on together with the EOF
        // packet.
        kermit->file_transfer_state = KermitFileTransferStateSendFileEof;
        return kermit_send_packet(kermit,
                                  kermit_make_packet(kermit, KermitPacketTypeEof, nullptr, 0));
    }
    toka_check(static_cast<uint32_t>(read) <= chunk);
    // Sized for the worst case, in which each file byte takes two. The real length n is known only
    // after encoding, so the packet is finished afterwards.
    KermitPacket* packet = kermit_alloc_ext_packet(kermit, KermitPacketTypeData, 2U * chunk);
    const size_t n = kermit_encode_data(buffer, static_cast<size_t>(read), packet->bytes + 7);
    free(buffer);
    kermit_finish_ext_packet(kermit, packet, n);
    return kermit_send_packet(kermit, packet);
}

static bool kermit_process_ack(Kermit* kermit, const uint8_t* data, size_t size) {
    // Once acknowledged, the packet is never repeated. If the next send fails, none is held.
    kermit_drop_last_packet(kermit);
    switch (kermit->file_transfer_state) {
        case KermitFileTransferStateSyncParams: {
            // A malformed ACK still gets the file header, but the transfer is lost.
            const bool ok = kermit_parse_init_ack(kermit, data, size);
            kermit->file_transfer_state = KermitFileTransferStateSendFileData;
            // Nothing is sent when the name does not fit the peer's limit; parsing has already
            // logged that.
            if (kermit->max_packet_length < 3 + kFileNameLength) return false;
            KermitPacket* header = kermit_make_packet(
                kermit, KermitPacketTypeFile, reinterpret_cast<const uint8_t*>(KERMIT_FILE_NAME),
                kFileNameLength);
            return kermit_send_packet(kermit, header) && ok;
        }
        // Reached by the ACK of the file header and by that of each data packet, so data flows one
        // chunk per ACK until the file ends.
        case KermitFileTransferStateSendFileData:
            return kermit_send_data_or_eof(kermit);
        case KermitFileTransferStateSendFileEof:
            kermit->file_transfer_state = KermitFileTransferStateSendBreak;
            return kermit_send_packet(
                kermit, kermit_make_packet(kermit, KermitPacketTypeBreak, nullptr, 0));
        case KermitFileTransferStateSendBreak:
            // Makes kermit_is_active false. A further ACK falls into the default case and fails.
            kermit->file_transfer_state = KermitFileTransferStateDone;
            TOKA_LOG_I(TAG, "File transfer done");
            return true;
        default:
            TOKA_LOG_E(TAG, "Invalid state for ACK packet: %d",
                       static_cast<int>(kermit->file_transfer_state));
            return false;
    }
}

static bool kermit_process_packet(Kermit* kermit) {
    KermitRx* rx = &kermit->rx;
    // seq_counter is one ahead of the packet being answered. The comparison wraps at 64: with the
    // counter at 0, the reply must carry 63.
    if ((rx->seq + 1U) % 64U != kermit->seq_counter) {
        TOKA_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    switch (rx->type) {
        case KermitPacketTypeNak: {
            if (!kermit->last_packet) {
                TOKA_LOG_E(TAG, "NAK received with no packet to retransmit");
                return false;
            }
            kermit->naks_in_a_row++;
            // The tenth NAK in a row fails, so a packet is repeated at most nine times.
            if (kermit->naks_in_a_row >= KERMIT_MAX_NAKS_IN_A_ROW) {
                TOKA_LOG_E(TAG, "Too many NAKs in a row: %lu",
                           static_cast<unsigned long>(kermit->naks_in_a_row));
                return false;
            }
            TOKA_LOG_W(TAG, "NAK received, retransmitting last packet");
            KermitPacket* packet = kermit->last_packet;
            // Sent directly, with the same bytes and sequence number. kermit_send_packet would
            // free this very packet as the previous one and reset the NAK count.
            return kermit->io.comms_send(kermit->io_context, packet->bytes, packet->size) ==
                   packet->size;
        }
        case KermitPacketTypeAck:
            return kermit_process_ack(kermit, rx->data, rx->length);
        default:
            TOKA_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx->type, rx->type);
            return false;
    }
}

static bool kermit_feed_byte(Kermit* kermit, uint8_t byte) {
    KermitRx* rx = &kermit->rx;
    switch (rx->state) {
        case KermitPacketStateWaitMark:
            // Anything before the mark is skipped without an error, so line noise between packets
            // does no harm.
            if (byte == kMark) rx->state = KermitPacketStateWaitLen;
            return true;
        case KermitPacketStateWaitLen: {
            const uint8_t length = kermit_unchar(byte);
            // Also catches bytes below the printable range, since decoding wraps: 13 becomes 237.
            if (length > kermit->max_packet_length) {
                TOKA_LOG_E(TAG, "Invalid packet length: %u > %lu", length,
                           static_cast<unsigned long>(kermit->max_packet_length));
                rx->state = KermitPacketStateError;
                return false;
            }
            if (length < 3) {
                TOKA_LOG_E(TAG, "Invalid packet length: %u < 3", length);
                rx->state = KermitPacketStateError;
                return false;
            }
            // From here on, length counts data bytes only; a LEN of 3 is a packet without data.
            rx->length = static_cast<uint8_t>(length - 3);
            rx->remaining = rx->length;
            // The sum starts with the encoded LEN byte; the mark is not part of it.
            rx->sum = byte;
            rx->state = KermitPacketStateWaitSeq;
            return true;
        }
        case KermitPacketStateWaitSeq:
            rx->seq = kermit_unchar(byte);
            rx->sum += byte;
            rx->state = KermitPacketStateWaitType;
            return true;
        case KermitPacketStateWaitType:
            rx->type = byte;
            rx->sum += byte;
            // An empty packet has no contents to wait for; entering that state with remaining at 0
            // would take the check byte for data.
            rx->state =
                rx->remaining ? KermitPacketStateWaitContents : KermitPacketStateWaitChecksum;
            return true;
        case KermitPacketStateWaitContents:
            if (byte == kEol && rx->remaining != 1) {
                TOKA_LOG_E(TAG, "Invalid end of packet");
                rx->state = KermitPacketStateError;
                return false;
            }
            // The index climbs from 0 as remaining falls: with length 5, remaining 5 writes
            // data[0] and remaining 1 writes data[4].
            rx->data[rx->length - rx->remaining] = byte;
            rx->sum += byte;
            if (--rx->remaining == 0) rx->state = KermitPacketStateWaitChecksum;
            return true;
        case KermitPacketStateWaitChecksum:
            rx->check = byte;
            rx->state = KermitPacketStateWaitEnd;
            return true;
        case KermitPacketStateWaitEnd: {
            if (byte != kEol) {
                TOKA_LOG_E(TAG, "Invalid end of packet");
                rx->state = KermitPacketStateError;
                return false;
            }
            rx->state = KermitPacketStateWaitMark;
            // A sum of 0xE5 gives (0xE5 + 3) & 0x3F = 40, sent as 'H' (72). A mismatch drops the
            // packet but not the transfer: no reply goes out, and the parser waits for the next
            // mark.
            if (kermit_block_check(rx->sum) != rx->check) {
                TOKA_LOG_E(TAG, "Checksum mismatch");
                return true;
            }
            const bool ok = kermit_process_packet(kermit);
            // Makes the failure stick: bytes fed later are refused until a reset.
            if (!ok) rx->state = KermitPacketStateError;
            return ok;
        }
        case KermitPacketStateError:
        default:
            if (rx->state == KermitPacketStateError) TOKA_LOG_E(TAG, "Error state");
            TOKA_LOG_E(TAG, "Invalid state: %d", static_cast<int>(rx->state));
            return false;
    }
}

// The parser state is kept between calls, so a packet may arrive split at any byte. Replies are
// sent from within this call, through comms_send.
bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length) {
    toka_check(kermit && data);
    toka_check(length > 0);
    for (size_t i = 0; i < length; i++) {
        if (!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

// Also true before the start and after a failure, so a caller looping on it must watch the result
// of kermit_feed_serial_data too.
bool kermit_is_active(const Kermit* kermit) {
    toka_check(kermit);
    return kermit->file_transfer_state != KermitFileTransferStateDone;
}

KermitFileTransferState kermit_get_transfer_state(const Kermit* kermit) {
    toka_check(kermit);
    return kermit->file_transfer_state;
}

uint32_t kermit_get_max_packet_length(const Kermit* kermit) {
    toka_check(kermit);
    return kermit->max_packet_length;
}

uint32_t kermit_get_max_ext_packet_length(const Kermit* kermit) {
    toka_check(kermit);
    return kermit->max_ext_packet_length;
}
