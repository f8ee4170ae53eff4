// The link every event-loop-subscribable object carries, and the contract
// by which an object kind plugs into the event loop.
#pragma once

#include <toka/core/base.h>

typedef enum : uint32_t {
    TokaEventLoopEventIn = 0x00000001U,        // the object has something to read
    TokaEventLoopEventOut = 0x00000002U,       // the object has room to write
    TokaEventLoopEventMask = 0x00000003U,      // direction bits
    TokaEventLoopEventFlagEdge = 0x00000004U,  // one callback per notification
    TokaEventLoopEventFlagOnce = 0x00000008U,  // unsubscribe at the first dispatch
    TokaEventLoopEventFlagMask = 0xFFFFFFFCU,
    TokaEventLoopEventReserved = 0xFFFFFFFFU,
} TokaEventLoopEvent;

typedef struct TokaEventLoopItem TokaEventLoopItem;

// Stored inside every subscribable object: the subscription per direction.
typedef struct {
    TokaEventLoopItem* item_in;
    TokaEventLoopItem* item_out;
} TokaEventLoopLink;

typedef TokaEventLoopLink* (*TokaEventLoopContractGetLink)(void* object);
// Whether the object is readable (In) or writable (Out) right now.
typedef bool (*TokaEventLoopContractGetLevel)(void* object, TokaEventLoopEvent direction);

typedef struct {
    TokaEventLoopContractGetLink get_link;
    TokaEventLoopContractGetLevel get_level;
} TokaEventLoopContract;

// Called by objects after every successful operation; safe from any context.
void toka_event_loop_link_notify(TokaEventLoopLink* link, TokaEventLoopEvent event);
