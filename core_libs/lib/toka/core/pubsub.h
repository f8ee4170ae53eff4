// Publish/subscribe hub: publishing calls every subscriber synchronously in
// the publisher's thread, newest subscription first, under the hub's mutex.
// A callback must not subscribe, unsubscribe or publish on the same hub.
#pragma once

#include <toka/core/base.h>

typedef void (*TokaPubSubCallback)(const void* message, void* context);

typedef struct TokaPubSub TokaPubSub;
typedef struct {
    TokaPubSubCallback callback;
    void* callback_context;
} TokaPubSubSubscription;

TokaPubSub* toka_pubsub_alloc(void);
void toka_pubsub_free(TokaPubSub* pubsub);  // all subscriptions must be gone
TokaPubSubSubscription* toka_pubsub_subscribe(TokaPubSub* pubsub, TokaPubSubCallback callback,
                                              void* callback_context);
void toka_pubsub_unsubscribe(TokaPubSub* pubsub, TokaPubSubSubscription* subscription);
void toka_pubsub_publish(TokaPubSub* pubsub, void* message);
