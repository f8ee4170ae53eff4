// A small string-keyed hash map (keys copied, chained buckets) whose walk goes
// in insertion order. Values are plain structures stored by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Each entry sits in two lists at once: the chain of its hash bucket, used to find a key, and a
// doubly linked list in insertion order, used for walks from first(). Both put and remove keep the
// two lists and the count in step. Entries are allocated one by one and do not move, so a pointer
// from get or put holds until that key is removed. There is no locking here; users that share a
// map must provide it.
template <typename V>
class StringMap {
  public:
    struct Entry {
        char* key;
        V value;
        Entry* bucket_next;
        Entry* order_prev;
        Entry* order_next;
    };

    StringMap() = default;
    StringMap(const StringMap&) = delete;
    StringMap& operator=(const StringMap&) = delete;
    ~StringMap() {
        while (first_) remove(first_->key);
    }

    V* get(const char* key) {
        Entry* e = find(key);
        return e ? &e->value : nullptr;
    }

    // Inserts or replaces; returns the stored value.
    V* put(const char* key, const V& value) {
        Entry* e = find(key);
        if (e) {
            // A replaced entry keeps its key and its place in the walk. The old value is simply
            // overwritten, so anything it points to remains the caller's to release.
            e->value = value;
            return &e->value;
        }
        e = static_cast<Entry*>(calloc(1, sizeof(Entry)));
        size_t n = strlen(key) + 1;
        e->key = static_cast<char*>(malloc(n));
        memcpy(e->key, key, n);
        e->value = value;
        uint32_t b = hash(key);
        e->bucket_next = buckets_[b];
        buckets_[b] = e;
        e->order_prev = last_;
        if (last_)
            last_->order_next = e;
        else
            first_ = e;
        last_ = e;
        count_++;
        return &e->value;
    }

    bool remove(const char* key) {
        uint32_t b = hash(key);
        // p addresses the link that leads to the entry, so a bucket head and a mid-chain entry are
        // unlinked by the same assignment.
        for (Entry** p = &buckets_[b]; *p; p = &(*p)->bucket_next) {
            Entry* e = *p;
            if (strcmp(e->key, key) != 0) continue;
            *p = e->bucket_next;
            if (e->order_prev)
                e->order_prev->order_next = e->order_next;
            else
                first_ = e->order_next;
            if (e->order_next)
                e->order_next->order_prev = e->order_prev;
            else
                last_ = e->order_prev;
            // The caller may pass this very string, as the destructor does, so it is freed only
            // after the last comparison.
            free(e->key);
            free(e);
            count_--;
            return true;
        }
        return false;
    }

    size_t size() const { return count_; }
    Entry* first() const { return first_; }

  private:
    static constexpr uint32_t kBuckets = 16;
    // FNV-1a over the key's bytes, reduced to a bucket index from 0 to 15.
    static uint32_t hash(const char* key) {
        uint32_t h = 2166136261u;
        for (const char* c = key; *c; c++) h = (h ^ (uint8_t)*c) * 16777619u;
        return h % kBuckets;
    }
    Entry* find(const char* key) const {
        for (Entry* e = buckets_[hash(key)]; e; e = e->bucket_next)
            if (strcmp(e->key, key) == 0) return e;
        return nullptr;
    }

    Entry* buckets_[kBuckets] = {};
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    size_t count_ = 0;
};
