/*
 * Keeps a mutex-guarded linked list of callbacks and walks it on each publish. Subscribing pushes
 * a heap node at the head and hands back the address of its embedded subscription; unsubscribing
 * compares that address against the list to find and free the node. The mutex is held for the
 * whole publish walk, callbacks included, so a slow callback delays other threads that subscribe,
 * unsubscribe or publish.
 */
#include <toka/core/check.h>
#include <toka/core/mutex.h>
#include <toka/core/pubsub.h>

#include <cstdlib>

namespace {
struct TokaPubSubNode {
    TokaPubSubSubscription subscription;  // first: the handle is the node's address
    TokaPubSubNode* next;
};
}  // namespace

struct TokaPubSub {
    TokaPubSubNode* items;  // newest first
    TokaMutex* mutex;
};

TokaPubSub* toka_pubsub_alloc(void) {
    TokaPubSub* pubsub = static_cast<TokaPubSub*>(malloc(sizeof(TokaPubSub)));
    pubsub->items = nullptr;
    pubsub->mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    return pubsub;
}

void toka_pubsub_free(TokaPubSub* pubsub) {
    toka_check(pubsub);
    // Nodes are freed only by unsubscribing, so entries still in the list would leak here.
    toka_check(pubsub->items == nullptr);
    toka_mutex_free(pubsub->mutex);
    free(pubsub);
}

TokaPubSubSubscription* toka_pubsub_subscribe(TokaPubSub* pubsub, TokaPubSubCallback callback,
                                              void* callback_context) {
    toka_check(pubsub);
    toka_check(callback);
    TokaPubSubNode* node = static_cast<TokaPubSubNode*>(malloc(sizeof(TokaPubSubNode)));
    node->subscription.callback = callback;
    node->subscription.callback_context = callback_context;
    // The node is filled in before the lock is taken, so the lock covers just the two pointer
    // writes that link it.
    toka_check(toka_mutex_acquire(pubsub->mutex, TokaWaitForever) == TokaStatusOk);
    node->next = pubsub->items;
    pubsub->items = node;
    toka_check(toka_mutex_release(pubsub->mutex) == TokaStatusOk);
    return &node->subscription;
}

void toka_pubsub_unsubscribe(TokaPubSub* pubsub, TokaPubSubSubscription* subscription) {
    toka_assert(pubsub);
    toka_assert(subscription);
    toka_check(toka_mutex_acquire(pubsub->mutex, TokaWaitForever) == TokaStatusOk);
    TokaPubSubNode* found = nullptr;
    // `link` addresses the pointer that leads to the current node, so removing the head and
    // removing a later node are the same assignment.
    for (TokaPubSubNode** link = &pubsub->items; *link; link = &(*link)->next) {
        if (&(*link)->subscription == subscription) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    toka_check(toka_mutex_release(pubsub->mutex) == TokaStatusOk);
    // Fails when the handle is not in this hub's list; the mutex is already released by then.
    toka_check(found);
    free(found);
}

void toka_pubsub_publish(TokaPubSub* pubsub, void* message) {
    toka_check(pubsub);
    toka_check(toka_mutex_acquire(pubsub->mutex, TokaWaitForever) == TokaStatusOk);
    for (TokaPubSubNode* node = pubsub->items; node; node = node->next) {
        node->subscription.callback(message, node->subscription.callback_context);
    }
    toka_check(toka_mutex_release(pubsub->mutex) == TokaStatusOk);
}
